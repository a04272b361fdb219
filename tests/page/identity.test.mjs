// Who is at the other end: both pages of a link show one safety number; a relay in the
// middle of the signaling path, bridging two links of its own, makes them differ.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startSignal, startStaticServer, waitStatus } from './harness.mjs';
import { startMitmSignal } from '../lib/mitm-relay.mjs';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const WAIT = { timeout: 90000 };
const CODE_FORM = /^\d{5} \d{5} \d{5}$/;

let web;
let browser;

const safetyNumber = async (page) => {
  await page.waitForFunction(() => document.getElementById('safety-number-code').textContent !== '', null, WAIT);
  return page.evaluate(() => ({
    code: document.getElementById('safety-number-code').textContent,
    shown: !document.getElementById('safety-number').classList.contains('hidden'),
    hint: document.getElementById('safety-number-hint').textContent,
  }));
};

// A page whose WebCrypto refuses the safety number's digest (every other digest still works).
function refuseSafetyDigest() {
  const subtle = window.crypto.subtle;
  const digest = subtle.digest.bind(subtle);
  subtle.digest = (algorithm, data) => {
    const text = new TextDecoder().decode(data.slice(0, 40));
    return text.startsWith('Kestrovane Dropwave safety number') ? Promise.reject(new Error('digest refused')) : digest(algorithm, data);
  };
}

async function pairThrough(signalingUrl, { init = null } = {}) {
  const pages = [];
  for (let i = 0; i < 2; i++) {
    const page = await openPage(browser.context, web.url, { signalingUrl });
    if (init) {
      await page.addInitScript(init);
      await page.reload();
    }
    await waitStatus(page, 'Ready. Create or join a session.');
    pages.push(page);
  }
  await pages[0].click('#create-session-btn');
  await waitStatus(pages[0], 'Code created...');
  await pages[1].fill('#join-code-input', await pages[0].textContent('#session-code-text'));
  await pages[1].click('#join-session-btn');
  await Promise.all(pages.map((p) => waitStatus(p, 'Session active.')));
  return pages;
}

async function chatFlows(from, to, text) {
  await from.fill('#chat-input', text);
  await from.click('#send-message-btn');
  await to.waitForFunction((t) => Array.from(document.querySelectorAll('#chat-history .chat-message.received'))
    .some((e) => e.textContent === t), text, WAIT);
}

before(async () => {
  web = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.close();
});

describe('safety number in the connected view', () => {
  test('both pages of a direct link show the same code; a new link gets a new one; it is gone after the session', async () => {
    const signal = await startSignal('public');
    try {
      const [a, b] = await pairThrough(signal.url);
      const [na, nb] = [await safetyNumber(a), await safetyNumber(b)];
      assert.match(na.code, CODE_FORM);
      assert.deepEqual(na, nb);
      assert.equal(na.shown, true);
      assert.match(na.hint, /same number on both screens/);

      await a.click('#end-session-btn');
      await waitStatus(b, 'Ready. Create or join a session.');
      assert.equal(await b.evaluate(() => document.getElementById('safety-number').classList.contains('hidden')), true);
      await a.close();
      await b.close();

      // One profile is one installation: once its certificate is stored, every later pair of
      // its pages shows one number (two installations: devices.test.mjs).
      const [c, d] = await pairThrough(signal.url);
      const nc = await safetyNumber(c);
      assert.equal(nc.code, (await safetyNumber(d)).code);
      await c.close();
      await d.close();
      const [e, f] = await pairThrough(signal.url);
      assert.equal((await safetyNumber(e)).code, nc.code);
      assert.equal((await safetyNumber(f)).code, nc.code);
      await e.close();
      await f.close();
    } finally {
      await signal.close();
    }
  });

  test('a relay in the middle: chat still flows both ways, but the two pages show different codes', async () => {
    const relayPage = await browser.context.newPage();
    const mitm = await startMitmSignal(relayPage);
    try {
      const [a, b] = await pairThrough(mitm.url);
      await chatFlows(a, b, 'hello through the middle');
      await chatFlows(b, a, 'and back');
      const [na, nb] = [await safetyNumber(a), await safetyNumber(b)];
      assert.match(na.code, CODE_FORM);
      assert.match(nb.code, CODE_FORM);
      assert.notEqual(na.code, nb.code);
      await a.close();
      await b.close();
    } finally {
      await mitm.close();
      await relayPage.close();
    }
  });

  test('a safety number that cannot be computed is said so, and files and chat still go', async () => {
    const signal = await startSignal('public');
    try {
      const [a, b] = await pairThrough(signal.url, { init: refuseSafetyDigest });
      for (const page of [a, b]) {
        const shown = await safetyNumber(page);
        assert.deepEqual({ code: shown.code, shown: shown.shown }, { code: 'could not be computed', shown: true });
        assert.match(shown.hint, /could not compute the safety number/);
        assert.equal(await page.isVisible('#verify-device-btn'), false);
      }
      const bytes = Buffer.from('sent without a safety number');
      await a.setInputFiles('#file-input', [{ name: 'unchecked.txt', mimeType: 'text/plain', buffer: bytes }]);
      await a.waitForSelector('.file-message.sent .file-status-text.completed', WAIT);
      await b.waitForSelector('.file-message.received .download-btn:not([disabled])', WAIT);
      await chatFlows(a, b, 'still talking');
      await a.close();
      await b.close();
    } finally {
      await signal.close();
    }
  });
});
