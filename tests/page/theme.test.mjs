// The theme follows the system setting, and every text in either theme stays readable (4.5:1)
// in each state a session goes through: setup, the LAN list, chat and file items, the safety
// number, the close question and the ended notice.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, lowContrastTexts, openPage, startSignal, startStaticServer, walkSessionStates,
} from './harness.mjs';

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

for (const colorScheme of ['light', 'dark']) {
  test(`the ${colorScheme} theme keeps every text at 4.5:1 or more`, async () => {
    const states = {};
    await walkSessionStates({ context: browser.context, appUrl: web.url, signalingUrl: signal.url, colorScheme },
      async (state, page) => { states[state] = await lowContrastTexts(page); });
    assert.deepEqual(Object.entries(states).filter(([, found]) => found.length > 0), []);
  });
}
