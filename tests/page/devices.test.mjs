// Devices met before: each profile is one installation that keeps its certificate across
// runs, so two installations that meet again see the same safety number; a device marked as
// verified is shown so later; a new certificate under a known name is said plainly and holds
// what would be sent; a sharer may let a verified device in without asking, never another one
// that only borrows its name.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startSignal, startStaticServer, waitStatus } from './harness.mjs';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const WAIT = { timeout: 90000 };
const CODE_FORM = /^\d{5} \d{5} \d{5}$/;

let web;
const dirs = [];
const browsers = new Set();

const waitShown = (page, selector) => page.waitForSelector(selector, { state: 'visible', ...WAIT });
const isShown = (page, selector) => page.isVisible(selector);
const safetyNumber = async (page) => {
  await page.waitForFunction(() => document.getElementById('safety-number-code').textContent !== '', null, WAIT);
  return page.textContent('#safety-number-code');
};
// Settled: the other device is looked up (a button or the mark, or the warning, shows).
const settled = (page) => page.waitForFunction(() => ['verify-device-btn', 'verified-badge', 'identity-warning']
  .some((id) => !document.getElementById(id).classList.contains('hidden')), null, WAIT);
const rememberedList = (page) => page.$$eval('#remembered-list li', (els) => els.map((e) => e.textContent));

// One installation: a profile directory that each run opens again.
function installation() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-install-'));
  dirs.push(dir);
  return dir;
}

async function run(dir, settings) {
  const browser = await launchBrowser({ userDataDir: dir });
  browsers.add(browser);
  const page = await openPage(browser.context, web.url, settings);
  return {
    page,
    close: async () => {
      browsers.delete(browser);
      await browser.close();
    },
  };
}

async function pairOnline(a, b) {
  for (const page of [a, b]) await waitStatus(page, 'Ready. Create or join a session.');
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([a, b].map((p) => waitStatus(p, 'Session active.')));
  await Promise.all([a, b].map(settled));
}

async function chatFlows(from, to, text) {
  await from.fill('#chat-input', text);
  await from.click('#send-message-btn');
  await to.waitForFunction((t) => Array.from(document.querySelectorAll('#chat-history .chat-message.received'))
    .some((e) => e.textContent === t), text, WAIT);
}

before(async () => {
  web = await startStaticServer();
});

after(async () => {
  for (const browser of browsers) await browser.close();
  await web?.close();
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
});

describe('devices met before', () => {
  test('two runs of the same two installations show one number; the mark stays with the device that set it', async () => {
    const signal = await startSignal('public');
    const settings = { signalingUrl: signal.url };
    const [dirA, dirB] = [installation(), installation()];
    try {
      let [a, b] = [await run(dirA, settings), await run(dirB, settings)];
      await pairOnline(a.page, b.page);
      const first = await safetyNumber(a.page);
      assert.match(first, CODE_FORM);
      assert.equal(await safetyNumber(b.page), first);
      assert.equal(await isShown(a.page, '#verified-badge'), false);
      await a.page.click('#verify-device-btn');
      await waitShown(a.page, '#verified-badge');
      assert.equal(await isShown(a.page, '#verify-device-btn'), false);
      await Promise.all([a.close(), b.close()]);

      [a, b] = [await run(dirA, settings), await run(dirB, settings)];
      await pairOnline(a.page, b.page);
      assert.equal(await safetyNumber(a.page), first);
      assert.equal(await safetyNumber(b.page), first);
      assert.equal(await isShown(a.page, '#verified-badge'), true);
      assert.equal(await isShown(b.page, '#verified-badge'), false);
      assert.equal(await isShown(b.page, '#verify-device-btn'), true);
      await chatFlows(a.page, b.page, 'met again');
      await a.page.click('#end-session-btn');
      await waitStatus(b.page, 'Ready. Create or join a session.');
      await b.close();

      // Another installation is another device: a new number, nothing carried over.
      const c = await run(installation(), settings);
      await pairOnline(a.page, c.page);
      assert.notEqual(await safetyNumber(a.page), first);
      assert.equal(await isShown(a.page, '#verified-badge'), false);
      await a.page.click('#end-session-btn');
      await waitStatus(a.page, 'Ready. Create or join a session.');
      await c.close();

      // The list: both devices, the verified one marked; Forget All empties it.
      await a.page.click('#remembered-devices summary');
      await a.page.waitForFunction(() => document.querySelectorAll('#remembered-list .remembered-device').length === 2,
        null, WAIT);
      const listed = await rememberedList(a.page);
      assert.equal(listed.filter((t) => t.includes('Not verified')).length, 1);
      assert.equal(listed.filter((t) => /Unnamed deviceVerified/.test(t)).length, 1);
      await a.page.click('#forget-devices-btn');
      await a.page.waitForFunction(() => document.querySelector('#remembered-list').textContent
        === 'No devices remembered yet.', null, WAIT);
      assert.deepEqual(a.page.errors, []);
      await a.close();
    } finally {
      await signal.close();
    }
  });
});

describe('the remembered list', () => {
  // Three devices as this installation stores them; two of them save what they send unasked.
  const stored = [
    { identity: 'a'.repeat(64), name: 'Desk', verified: true, lastSeen: 3 },
    { identity: 'b'.repeat(64), name: 'Laptop', verified: false, lastSeen: 2 },
    { identity: 'c'.repeat(64), name: '', verified: false, lastSeen: 1 },
  ];
  const autoSaved = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('dropwave-auto-save') || '[]'));
  const rows = (page) => page.$$eval('#remembered-list .remembered-device', (els) => els.map((e) => [
    e.querySelector('.remembered-name')?.textContent ?? e.querySelector('input')?.value,
    e.querySelector('.verified-badge, .not-verified')?.textContent ?? '',
    e.querySelector('.remembered-online')?.textContent ?? '',
  ]));
  const waitRows = (page, expected) => page.waitForFunction((want) => JSON.stringify(Array.from(
    document.querySelectorAll('#remembered-list .remembered-device'), (e) => [
      e.querySelector('.remembered-name')?.textContent, e.querySelector('.remembered-online')?.textContent ?? '']))
    === JSON.stringify(want), expected, WAIT).catch(async (e) => {
    throw new Error(`rows ${JSON.stringify(await rows(page))}: ${e.message}`);
  });

  test('on the LAN a device found by its name is marked; Rename shows the person\'s name; Forget ends its saving unasked', async () => {
    const dir = installation();
    let r = await run(dir, { signalingUrl: 'http://127.0.0.1:9' });
    await r.page.waitForFunction(() => document.getElementById('status-message').textContent
      !== 'Select a connection mode to begin.', null, WAIT);
    await r.page.evaluate(async ([devices, ids]) => {
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open('dropwave-identity', 1);
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      const tx = db.transaction('devices', 'readwrite');
      for (const d of devices) tx.objectStore('devices').put({ address: '', firstSeen: 0, ...d });
      await new Promise((resolve) => { tx.oncomplete = resolve; });
      db.close();
      localStorage.setItem('dropwave-auto-save', JSON.stringify(ids));
    }, [stored, [stored[0].identity, stored[1].identity, 'd'.repeat(64)]]);
    await r.close();

    r = await run(dir, { signalingUrl: 'http://127.0.0.1:9' });
    const { page } = r;
    await page.click('#select-lan-btn');
    await page.click('#remembered-devices summary');
    const hostEvent = (name, payload) => page.evaluate(([n, p]) => window.__emitHostEvent(n, p), [name, payload]);
    await hostEvent('peer-found', { name: 'Desk', host: '192.168.1.20', port: 3004 });
    await hostEvent('peer-found', { name: 'Someone else', host: '192.168.1.21', port: 3004 });
    const steps = [
      // [what is done, the rows then (name, where), the count beside the title]
      [async () => {}, [['Desk', 'On this network'], ['Laptop', ''], ['Unnamed device', '']], ' (1 here)'],
      [async () => {
        await page.locator('.remembered-device').first().locator('.remembered-rename').click();
        await page.fill('.remembered-rename-form input', 'Study PC');
        await page.press('.remembered-rename-form input', 'Enter');
      }, [['Study PC', 'On this network'], ['Laptop', ''], ['Unnamed device', '']], ' (1 here)'],
      [async () => {
        await page.locator('.remembered-device').nth(2).locator('.remembered-rename').click();
        await page.fill('.remembered-rename-form input', '  Phone ');
        await page.locator('.remembered-rename-form button[type="submit"]').click();
      }, [['Study PC', 'On this network'], ['Laptop', ''], ['Phone', '']], ' (1 here)'],
      // An empty name gives back the one the device came with.
      [async () => {
        await page.locator('.remembered-device').first().locator('.remembered-rename').click();
        await page.fill('.remembered-rename-form input', '');
        await page.press('.remembered-rename-form input', 'Enter');
      }, [['Desk', 'On this network'], ['Laptop', ''], ['Phone', '']], ' (1 here)'],
      [() => hostEvent('peer-lost', { name: 'Desk' }), [['Desk', ''], ['Laptop', ''], ['Phone', '']], ''],
    ];
    for (const [act, expected, count] of steps) {
      await act();
      await waitRows(page, expected);
      assert.equal(await page.textContent('#remembered-online'), count);
    }
    assert.deepEqual((await rows(page)).map((row) => row[1]), ['Verified', 'Not verified', 'Not verified']);

    // Forgetting one device forgets that it saved unasked; Forget All forgets every such choice.
    await page.locator('.remembered-device').first().locator('.remembered-forget').click();
    await waitRows(page, [['Laptop', ''], ['Phone', '']]);
    assert.deepEqual(await autoSaved(page), [stored[1].identity, 'd'.repeat(64)]);
    await page.click('#forget-devices-btn');
    await page.waitForFunction(() => document.querySelector('#remembered-list').textContent
      === 'No devices remembered yet.', null, WAIT);
    assert.deepEqual(await autoSaved(page), []);
    assert.deepEqual(page.errors, []);
    await r.close();
  });
});

describe('LAN: names met before', () => {
  // A LAN server lets only its own device's page in from loopback: the joiner comes from
  // this machine's network address.
  // Not the links of test LANs that other files build and take down meanwhile (dw...).
  const outside = Object.entries(os.networkInterfaces()).filter(([name]) => !name.startsWith('dw'))
    .flatMap(([, addresses]) => addresses).find((a) => a && a.family === 'IPv4' && !a.internal);
  const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__emitHostEvent(n, p), [name, payload]);

  async function share(dir, lanPort, name) {
    const sharer = await run(dir, { signalingUrl: 'http://127.0.0.1:9', lanPort, deviceName: name });
    await sharer.page.evaluate((n) => {
      window.__bridge.answers['start-lan-broadcast'] = { value: { success: true, name: n, error: '' } };
    }, name);
    await sharer.page.click('#select-lan-btn');
    await sharer.page.click('#toggle-lan-share-btn');
    await waitStatus(sharer.page, `Sharing as "${name}"`);
    return sharer;
  }

  async function join(dir, name) {
    const joiner = await run(dir, { signalingUrl: 'http://127.0.0.1:9', deviceName: name });
    await joiner.page.click('#select-lan-btn');
    return joiner;
  }

  // The joiner asks `sharerName` at the LAN server; `answer` is the sharer's click, or null
  // when the sharer lets it in without asking.
  async function connect(joiner, sharer, sharerName, lanPort, answer = '#lan-consent-accept') {
    await emit(joiner.page, 'peer-found', { name: sharerName, host: outside.address, port: lanPort });
    await joiner.page.locator(`[id="lan-user-${sharerName}"] .connect-btn`).click();
    if (answer) {
      await waitShown(sharer.page, '#lan-consent');
      await sharer.page.click(answer);
    }
  }

  async function end(from, other) {
    await from.page.click('#end-session-btn');
    await other.page.waitForSelector('#setup-view:not(.hidden)', WAIT);
  }

  test('a verified device comes in unasked and shows "Verified"; a new certificate under a known name is warned about and holds sending', async (t) => {
    if (!outside) {
      t.skip('no network address besides loopback');
      return;
    }
    const lan = await startSignal('lan', null, '0.0.0.0');
    const [dirS, dirJ] = [installation(), installation()];
    try {
      const sharer = await share(dirS, lan.port, 'Desk');
      // Chosen before any device is verified: the first time, the sharer is still asked.
      // One choice for both ways in: it sits with the remembered devices.
      await sharer.page.click('#remembered-devices summary');
      await sharer.page.check('#auto-accept-verified');
      const joiner = await join(dirJ, 'Laptop');
      await connect(joiner, sharer, 'Desk', lan.port);
      await Promise.all([sharer, joiner].map((r) => waitStatus(r.page, 'Session active.')));
      await Promise.all([sharer, joiner].map((r) => settled(r.page)));
      for (const side of [sharer, joiner]) {
        await side.page.click('#verify-device-btn');
        await waitShown(side.page, '#verified-badge');
      }
      assert.equal(await sharer.page.textContent('#peer-name'), 'Connected with Laptop Verified');
      await end(joiner, sharer);

      // Again: no question on the sharer, "Verified" beside the name on both sides.
      await connect(joiner, sharer, 'Desk', lan.port, null);
      await Promise.all([sharer, joiner].map((r) => waitStatus(r.page, 'Session active.')));
      await Promise.all([sharer, joiner].map((r) => settled(r.page)));
      assert.equal(await sharer.page.textContent('#peer-name'), 'Connected with Laptop Verified');
      assert.equal(await joiner.page.textContent('#peer-name'), 'Connected with Desk Verified');
      await end(sharer, joiner);

      // Another installation that calls itself "Laptop" is not let in on that name.
      const impostor = await join(installation(), 'Laptop');
      await connect(impostor, sharer, 'Desk', lan.port, null);
      await sharer.page.waitForFunction(() => document.getElementById('session-ended-text').textContent
        === 'Laptop came with another safety number than the verified device of that name, so it was not let in.',
      null, WAIT);
      await impostor.page.waitForSelector('#setup-view:not(.hidden)', WAIT);
      await impostor.close();
      assert.deepEqual(sharer.page.errors, []);
      await sharer.close();

      // "Desk" set up anew (a new profile under the same name): the joiner is told, and what
      // it sends waits until it chooses to continue.
      const renewed = await share(installation(), lan.port, 'Desk');
      await connect(joiner, renewed, 'Desk', lan.port);
      await Promise.all([renewed, joiner].map((r) => waitStatus(r.page, 'Session active.')));
      await waitShown(joiner.page, '#identity-warning');
      assert.match(await joiner.page.textContent('#identity-warning-text'),
        /^This is not the device you met before as Desk: its safety number is different\./);
      assert.equal(await joiner.page.$eval('#identity-warning-text bdi', (e) => e.textContent), 'Desk');
      assert.equal(await joiner.page.isEnabled('#chat-input'), false);
      assert.equal(await joiner.page.isEnabled('#select-file-btn'), false);
      assert.equal(await isShown(joiner.page, '#verified-badge'), false);
      assert.equal(await joiner.page.textContent('#peer-name'), 'Connected with Desk');
      await joiner.page.click('#identity-accept-btn');
      assert.equal(await isShown(joiner.page, '#identity-warning'), false);
      await chatFlows(joiner.page, renewed.page, 'after comparing');
      assert.deepEqual(joiner.page.errors, []);
      await end(joiner, renewed);
      await Promise.all([joiner.close(), renewed.close()]);
    } finally {
      await lan.close();
    }
  });
});
