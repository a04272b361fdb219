// The setup and ended views state by state: every waiting state has a way out, nothing of a
// state that is over stays on screen, and the views scroll as one page. Each group walks one
// flow and checks, at each state, what is shown and what can be pressed.
// With DROPWAVE_FLOW_SHOTS=<dir> each state is also captured at 900x750, light and dark.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, openPage, pageFixture, pairPages, startSignal, waitStatus } from './harness.mjs';

const WAIT = { timeout: 90000 };
const OFFLINE_TEXT = 'Could not connect to public server. Trying again...';
const shots = process.env.DROPWAVE_FLOW_SHOTS || '';

const fixture = pageFixture();

async function open(settings, answers = {}) {
  const page = await openPage(fixture.browser.context, fixture.web.url, settings, answers);
  await page.setViewportSize({ width: 900, height: 750 });
  return page;
}

// What a person sees of the setup view: the status line, the notice, the code card, the join
// field's mark and the offline hint, and which buttons can be pressed.
function setupState(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const e = document.getElementById(id);
      return e.getClientRects().length > 0 && !e.closest('.hidden');
    };
    return {
      status: document.getElementById('status-message').textContent,
      notice: shown('session-ended-notice') ? document.getElementById('session-ended-text').textContent : null,
      code: shown('session-code-display') ? document.getElementById('session-code-text').textContent : null,
      cancelCode: shown('cancel-code-btn'),
      create: !document.getElementById('create-session-btn').disabled,
      join: !document.getElementById('join-session-btn').disabled,
      fieldMark: document.getElementById('join-code-input').getAttribute('aria-invalid') === 'true'
        ? document.getElementById('join-code-error').textContent : null,
      offlineHint: shown('offline-hint'),
    };
  });
}

async function capture(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: path.join(shots, `${name}-${colorScheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

describe('online codes', () => {
  test('a waiting code has Cancel; cancelled or left behind by a mode switch, it is never shown', async () => {
    const page = await open({ signalingUrl: fixture.signal.url });
    await waitStatus(page, 'Ready. Create or join a session.');
    await page.click('#create-session-btn');
    await waitStatus(page, 'Code created...');
    const code = await page.textContent('#session-code-text');
    assert.deepEqual(await setupState(page), {
      status: 'Code created...', notice: null, code, cancelCode: true, create: false, join: false, fieldMark: null,
      offlineHint: false,
    });
    await capture(page, 'code-waiting');
    const ready = {
      status: 'Ready. Create or join a session.', notice: null, code: null, cancelCode: false, create: true, join: true,
      fieldMark: null, offlineHint: false,
    };
    await page.click('#cancel-code-btn');
    await waitStatus(page, 'Ready. Create or join a session.');
    assert.deepEqual(await setupState(page), ready);

    // Another code, then Offline and back: the code went with the connection.
    await page.click('#create-session-btn');
    await waitStatus(page, 'Code created...');
    const second = await page.textContent('#session-code-text');
    await page.click('#select-lan-btn');
    await page.click('#select-online-btn');
    await waitStatus(page, 'Ready. Create or join a session.');
    assert.deepEqual(await setupState(page), ready);

    // Both codes are dead: a joiner is told so in the field itself, and typing clears the mark.
    const joiner = await open({ signalingUrl: fixture.signal.url });
    await waitStatus(joiner, 'Ready. Create or join a session.');
    for (const dead of [code, second]) {
      await joiner.evaluate(() => { document.getElementById('status-message').textContent = ''; });
      await joiner.fill('#join-code-input', dead);
      await joiner.click('#join-session-btn');
      await waitStatus(joiner, 'This code is not active. Ask for a new one.');
      assert.deepEqual(await setupState(joiner), {
        ...ready, status: 'This code is not active. Ask for a new one.',
        fieldMark: 'This code is not active. Ask for a new one.',
      });
    }
    assert.notEqual(await joiner.$eval('#join-code-input', (e) => getComputedStyle(e).outlineStyle), 'none');
    await capture(joiner, 'join-dead-code');
    await joiner.fill('#join-code-input', '1');
    assert.equal((await setupState(joiner)).fieldMark, null);
    assert.equal(await joiner.isHidden('#join-code-error'), true);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(joiner.errors, []);
    await page.close();
    await joiner.close();
  });

  test('the server link dropping takes the code and its card; the offline page points to the LAN tab', async () => {
    const own = await startSignal('public');
    const page = await open({ signalingUrl: own.url });
    await waitStatus(page, 'Ready. Create or join a session.');
    await page.click('#create-session-btn');
    await waitStatus(page, 'Code created...');
    await own.close();
    await waitStatus(page, OFFLINE_TEXT);
    assert.deepEqual(await setupState(page), {
      status: OFFLINE_TEXT, notice: null, code: null, cancelCode: false, create: true, join: true, fieldMark: null,
      offlineHint: true,
    });
    await page.close();

    // A start without any server: the hint's button opens the LAN tab, where it goes.
    const offline = await open({ signalingUrl: 'http://127.0.0.1:9' });
    await waitStatus(offline, OFFLINE_TEXT);
    assert.equal((await setupState(offline)).offlineHint, true);
    assert.equal((await offline.innerText('#offline-hint')).replace(/\s+/g, ' ').trim(), 'No internet connection to the public server. '
      + 'Devices on the same network can still connect. Use Offline (LAN)');
    await capture(offline, 'offline-start');
    await offline.click('#use-lan-btn');
    assert.equal(await offline.getAttribute('#lan-mode-view', 'class'), 'mode-view active');
    assert.equal(await offline.textContent('#status-message'), 'Ready to share or discover on the local network.');
    assert.equal((await setupState(offline)).offlineHint, false);
    assert.deepEqual(offline.errors, []);
    await offline.close();
  });
});

describe('LAN requests', () => {
  // A LAN server lets only its own device's page in from loopback: the joiner comes from this
  // machine's network address (not one of the test LANs other files build meanwhile, dw...).
  const outside = Object.entries(os.networkInterfaces()).filter(([name]) => !name.startsWith('dw'))
    .flatMap(([, addresses]) => addresses).find((a) => a && a.family === 'IPv4' && !a.internal);

  test('a pending request: Cancel, no other Connect; a decline after an ended session leaves no stale notice', {
    skip: outside ? false : 'no network address',
  }, async () => {
    const port = await freePort();
    const lanServer = await startSignal('lan', port, '0.0.0.0');
    const sharer = await open({ signalingUrl: 'http://127.0.0.1:9', lanPort: port },
      { 'start-lan-broadcast': { value: { success: true, name: 'alpha', error: '' } } });
    const joiner = await open({ signalingUrl: 'http://127.0.0.1:9', deviceName: 'beta' });
    try {
      await sharer.click('#select-lan-btn');
      await sharer.click('#toggle-lan-share-btn');
      await waitStatus(sharer, 'Sharing as "alpha"');
      await joiner.click('#select-lan-btn');
      await joiner.evaluate((p) => {
        window.__emitHostEvent('peer-found', { name: 'alpha', host: p.host, port: p.port });
        window.__emitHostEvent('peer-found', { name: 'gamma', host: '127.0.0.1', port: 9 });
      }, { host: outside.address, port });
      const connects = () => joiner.$$eval('#lan-user-list .connect-btn',
        (els) => els.map((e) => (e.classList.contains('hidden') ? 'hidden' : e.disabled)));
      const ask = async () => {
        await joiner.click('#lan-user-alpha .connect-btn');
        await waitStatus(joiner, 'Waiting for alpha to accept...');
        await sharer.waitForSelector('#lan-consent:not(.hidden)', WAIT);
      };

      await ask();
      assert.deepEqual(await connects(), ['hidden', true]);
      assert.match(await joiner.textContent('#lan-user-alpha .lan-request-note'), /^Waiting for an answer: \d+ s$/);
      await capture(joiner, 'lan-request-pending');
      await joiner.click('#lan-user-alpha .cancel-request-btn');
      assert.equal(await joiner.textContent('#status-message'), 'Request to alpha cancelled.');
      assert.deepEqual(await connects(), [false, false]);
      // The sharer's prompt goes with the joiner.
      await sharer.waitForSelector('#lan-consent.hidden', { ...WAIT, state: 'attached' });
      await waitStatus(sharer, 'Sharing as "alpha"');

      // A session, ended by the joiner: its notice stays until the next request starts.
      await ask();
      await sharer.click('#lan-consent-accept');
      await Promise.all([sharer, joiner].map((p) => waitStatus(p, 'Session active.')));
      await joiner.click('#end-session-btn');
      await waitStatus(joiner, 'Ready to share or discover on the local network.');
      assert.equal((await setupState(joiner)).notice, 'You ended the session.');
      await waitStatus(sharer, 'Sharing as "alpha"');
      await ask();
      assert.equal((await setupState(joiner)).notice, null);
      await sharer.click('#lan-consent-decline');
      await waitStatus(joiner, 'alpha declined the connection.');
      assert.equal((await setupState(joiner)).notice, null);
      assert.deepEqual(await connects(), [false, false]);
      assert.equal(await joiner.$$eval('.cancel-request-btn, .lan-request-note', (els) => els.length), 0);
      await capture(joiner, 'lan-declined');
      assert.deepEqual(sharer.errors, []);
      assert.deepEqual(joiner.errors, []);
    } finally {
      await sharer.close();
      await joiner.close();
      await lanServer.close();
    }
  });
});

describe('ended sessions', () => {
  test('the ended notice and the setup view scroll as one page; the ended conversation offers Back only', async () => {
    const [a, b] = await pairPages(fixture.browser.context, fixture.web.url, fixture.signal.url);
    for (const page of [a, b]) await page.setViewportSize({ width: 900, height: 750 });
    await b.fill('#chat-input', 'bye for now');
    await b.press('#chat-input', 'Enter');
    await a.waitForSelector('.chat-message.received', WAIT);
    await b.click('#end-session-btn');
    await waitStatus(a, 'Ready. Create or join a session.');
    assert.equal((await setupState(a)).notice, 'The other person ended the session.');
    await a.click('#remembered-devices summary');
    // No inner scroll box: the page itself scrolls, down to the end of Remembered Devices,
    // and the status line stays in the window.
    const layout = await a.evaluate(() => {
      const view = document.getElementById('setup-view');
      window.scrollTo(0, document.documentElement.scrollHeight);
      const devices = document.getElementById('remembered-devices').getBoundingClientRect();
      const footer = document.querySelector('footer').getBoundingClientRect();
      return {
        inner: view.scrollHeight > view.clientHeight + 1 && getComputedStyle(view).overflowY !== 'visible',
        devicesInView: devices.bottom <= footer.top + 1,
        footerInWindow: footer.bottom <= window.innerHeight + 1,
      };
    });
    assert.deepEqual(layout, { inner: false, devicesInView: true, footerInWindow: true });
    await capture(a, 'ended-notice-scrolled');
    await a.evaluate(() => window.scrollTo(0, 0));

    await a.click('#show-ended-session-btn');
    assert.equal(await a.isVisible('#back-to-setup-btn'), true);
    assert.equal(await a.isVisible('#end-session-btn'), false);
    await capture(a, 'ended-conversation');
    await a.click('#back-to-setup-btn');
    assert.equal(await a.isVisible('#setup-view'), true);
    assert.deepEqual(a.errors, []);
    await a.close();
    await b.close();
  });

  test('closing the window in an idle session: the goodbye goes first, and the other page says it was closed', async () => {
    const [a, b] = await pairPages(fixture.browser.context, fixture.web.url, fixture.signal.url);
    // While the session lives the host asks the page before closing.
    await a.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'set_close_guard' && c.args.reason !== ''),
      null, WAIT);
    await a.evaluate(() => window.__emitHostEvent('close-requested', { reason: '' }));
    await a.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'close_window'), null, WAIT);
    const sent = await a.evaluate(() => window.__sent.filter((m) => m.text?.includes('session_end')).map((m) => m.text));
    assert.deepEqual(sent, ['{"type":"session_end","closing":true}']);
    assert.equal(await a.isHidden('#close-dialog'), true);
    await b.waitForFunction(() => !document.getElementById('session-ended-notice').classList.contains('hidden'), null, WAIT);
    assert.equal(await b.textContent('#session-ended-text'), 'The other person closed the app, which ended the session.');
    // The page going away afterwards says nothing more.
    await a.close({ runBeforeUnload: true });
    assert.deepEqual(b.errors, []);
    await b.close();
  });
});
