// The theme follows the system setting, and every text in either theme stays readable (4.5:1)
// in each state a session goes through: setup, the LAN list, chat and file items, the safety
// number, the close question and the ended notice.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { launchBrowser, lowContrastTexts, openPage, startSignal, startStaticServer } from './harness.mjs';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const WAIT = { timeout: 90000 };
const waitStatus = (page, text) => page.waitForFunction(
  (t) => document.getElementById('status-message').textContent === t, text, WAIT);

let web;
let signal;
let browser;
before(async () => {
  web = await startStaticServer();
  signal = await startSignal('public');
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await signal?.close();
  await web?.close();
});

test('the theme follows the system', async () => {
  const page = await openPage(browser.context, web.url, { signalingUrl: signal.url });
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await background(), 'rgb(42, 45, 52)');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await background(), 'rgb(235, 236, 240)');
  await page.close();
});

for (const scheme of ['light', 'dark']) {
  test(`the ${scheme} theme keeps every text at 4.5:1 or more`, async () => {
    const open = async () => {
      const page = await openPage(browser.context, web.url, { signalingUrl: signal.url });
      await page.emulateMedia({ colorScheme: scheme });
      await waitStatus(page, 'Ready. Create or join a session.');
      return page;
    };
    const [a, b] = [await open(), await open()];

    const states = {};
    const look = async (name, page) => { states[name] = await lowContrastTexts(page); };
    await a.click('#create-session-btn');
    await waitStatus(a, 'Code created...');
    await look('setup with a code', a);
    await b.click('#select-lan-btn');
    await b.evaluate(() => {
      window.__emitHostEvent('peer-found', { name: 'Study laptop', host: '192.168.1.20', port: 3004 });
    });
    await look('LAN list', b);
    await b.click('#select-online-btn');
    await b.fill('#join-code-input', await a.textContent('#session-code-text'));
    await b.click('#join-session-btn');
    await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);

    await a.fill('#chat-input', `Hello from the ${scheme} side, see https://example.org/notes`);
    await a.press('#chat-input', 'Enter');
    await a.setInputFiles('#file-input', [{ name: 'notes.txt', mimeType: 'text/plain', buffer: crypto.randomBytes(2048) }]);
    await b.waitForFunction(() => document.querySelector('.download-btn:not([disabled])'), null, WAIT);
    await a.waitForFunction(() => document.querySelector('.file-message.sent .file-status-text.completed'), null, WAIT);
    await b.evaluate(() => window.__emitHostEvent('close-requested', { reason: '' }));
    await b.waitForFunction(() => !document.getElementById('close-dialog').classList.contains('hidden'), null, WAIT);
    await look('sender with chat and a completed file', a);
    await look('receiver asked before closing', b);
    await b.click('#close-stay-btn');

    await b.click('#end-session-btn');
    await waitStatus(a, 'Ready. Create or join a session.');
    await look('ended notice', a);
    assert.deepEqual(Object.entries(states).filter(([, found]) => found.length > 0), []);
    await a.close();
    await b.close();
  });
}
