// Names that lie: a peer's file name, a found device's name and a LAN joiner's name may hold
// format and bidi controls that make them pose as other text. Each is shown without them,
// isolated from the text around it, and a LAN name always beside its address.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server } from 'socket.io';
import { freePort, launchBrowser, openPage, startSignal, startStaticServer, waitStatus } from './harness.mjs';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const WAIT = { timeout: 90000 };

// [as the peer gives it, as the page shows it]
const NAMES = [
  ['beta" (10.9.9.9) \u202e', 'beta" (10.9.9.9) '],
  ['x\u202efdp.exe', 'xfdp.exe'],
  ['\u2067evil\u2069.txt', 'evil.txt'],
  ['\u200fa\u200eb\u061cc', 'abc'],
  ['a\u202ab\u202bc\u202cd\u202de\u2066f\u2068g', 'abcdefg'],
  ['zero\u200bwidth\ufeff\u00ad', 'zerowidth'],
  ['line\u2028break\u2029end', 'line break end'],
  ['\u05d0\u05d1\u05d2 plain', '\u05d0\u05d1\u05d2 plain'],
];

let web;
let signal;
let lanServer;
let lanSeat;
let browser;

before(async () => {
  web = await startStaticServer();
  signal = await startSignal('public');
  // The sharer's own server, played by a stand-in that tells the page who asks: a joiner's
  // address is what the server sees, and only a real other machine has another one.
  const port = await freePort();
  lanServer = new Server(port, { cors: { origin: '*' } });
  lanServer.port = port;
  lanServer.on('connection', (socket) => {
    lanSeat = socket;
    socket.emit('server-ready');
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => { if (lanServer) lanServer.close(resolve); else resolve(); });
  await signal?.close();
  await web?.close();
});


test('found devices: names shown clean and isolated, each with its address', async () => {
  const page = await openPage(browser.context, web.url, { signalingUrl: 'http://127.0.0.1:9' });
  await page.click('#select-lan-btn');
  for (const [i, [given]] of NAMES.entries()) {
    await page.evaluate(([name, port]) => window.__emitHostEvent('peer-found', { name, host: `10.0.0.${port}`, port }),
      [given, i + 1]);
  }
  const shown = await page.$$eval('#lan-user-list > .lan-user-item .user-name', (labels) => labels.map((l) => ({
    text: l.textContent,
    isolated: getComputedStyle(l).unicodeBidi === 'isolate',
    address: getComputedStyle(l, '::after').content,
  })));
  assert.deepEqual(shown, NAMES.map(([, clean], i) => ({ text: clean, isolated: true, address: `"10.0.0.${i + 1}"` })));
  await page.close();
});

test('a joiner asking the sharer: its name shown clean and isolated, then its real address', async () => {
  const page = await openPage(browser.context, web.url, { signalingUrl: 'http://127.0.0.1:9', lanPort: lanServer.port });
  await page.click('#select-lan-btn');
  await page.evaluate(() => { window.__bridge.answers['start-lan-broadcast'] = { value: { success: true, name: 'desk', error: '' } }; });
  await page.click('#toggle-lan-share-btn');
  await waitStatus(page, 'Sharing as "desk"');
  for (const [i, [given, clean]] of NAMES.entries()) {
    const address = `192.168.7.${i + 20}`;
    lanSeat.emit('peer-joined', { peerId: `joiner-${i}`, address, name: given });
    await page.waitForSelector('#lan-consent:not(.hidden)', WAIT);
    const prompt = await page.$eval('#lan-consent-text', (p) => ({
      text: p.textContent,
      parts: Array.from(p.querySelectorAll('bdi'), (b) => [b.textContent, getComputedStyle(b).unicodeBidi]),
    }));
    assert.equal(prompt.text, `"${clean}" (${address}) wants to connect to this device.`, given);
    assert.deepEqual(prompt.parts, [[clean, 'isolate'], [address, 'isolate']], given);
    assert.equal(await page.textContent('#status-message'), `Connection request from "${clean}" (${address}): accept or decline.`);
    await page.click('#lan-consent-decline');
    await waitStatus(page, `Declined "${clean}" (${address}). Still sharing.`);
  }
  await page.close();
});

test('file names in items: shown clean and isolated on both sides', async () => {
  const open = async () => {
    const page = await openPage(browser.context, web.url, { signalingUrl: signal.url });
    await waitStatus(page, 'Ready. Create or join a session.');
    return page;
  };
  const [a, b] = [await open(), await open()];
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
  await a.setInputFiles('#file-input', NAMES.map(([given]) => ({ name: given, mimeType: '', buffer: Buffer.from('x') })));
  const names = (page, side) => page.$$eval(`#chat-history .file-message.${side} .file-name`,
    (els) => els.map((e) => [e.textContent, getComputedStyle(e).unicodeBidi]));
  const want = NAMES.map(([, clean]) => [clean, 'isolate']);
  await b.waitForFunction((n) => document.querySelectorAll('#chat-history .file-message.received').length === n,
    NAMES.length, WAIT);
  assert.deepEqual(await names(b, 'received'), want);
  assert.deepEqual(await names(a, 'sent'), want);
  await a.close();
  await b.close();
});
