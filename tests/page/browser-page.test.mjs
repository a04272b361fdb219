// The page in a plain browser: no host bridge at all, the signaling service at the page's own
// origin (the static server passes its socket.io endpoint and settings on to a real one).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startSignal, startStaticServer, waitStatus } from './harness.mjs';

const WAIT = 90000;

let signal;
let web;
let browser;

before(async () => {
  signal = await startSignal('public');
  web = await startStaticServer({ signal: signal.url });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.close();
  await signal?.close();
});

async function openBare() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(web.url);
  page.errors = errors;
  return page;
}

describe('the page without a host', () => {
  test('connects to its own origin, offers no LAN tab, and two browser pages talk', async () => {
    const [a, b] = [await openBare(), await openBare()];
    for (const page of [a, b]) {
      await waitStatus(page, 'Ready. Create or join a session.', WAIT);
      assert.equal(await page.evaluate(() => 'dropwaveHost' in window), false);
      assert.equal(await page.isVisible('#select-lan-btn'), false);
      assert.equal(await page.isVisible('#select-online-btn'), true);
    }
    await a.click('#create-session-btn');
    await waitStatus(a, 'Code created...', WAIT);
    const code = await a.textContent('#session-code-text');
    assert.match(code, /^\d{6}$/);
    await b.fill('#join-code-input', code);
    await b.click('#join-session-btn');
    await Promise.all([a, b].map((page) => waitStatus(page, 'Session active.', WAIT)));
    await a.fill('#chat-input', 'from a browser');
    await a.click('#send-message-btn');
    await b.waitForFunction(() => Array.from(document.querySelectorAll('#chat-history .chat-message.received'))
      .some((e) => e.textContent === 'from a browser'), null, { timeout: WAIT });
    // A link in a message opens in a new tab that cannot reach back to the page.
    await a.fill('#chat-input', 'see https://example.org/notes');
    await a.click('#send-message-btn');
    await b.waitForSelector('#chat-history .chat-message.received a', { timeout: WAIT });
    assert.deepEqual(await b.$eval('#chat-history .chat-message.received a',
      (l) => [l.getAttribute('href'), l.target, l.rel]), ['https://example.org/notes', '_blank', 'noopener noreferrer']);
    await a.click('#end-session-btn');
    await waitStatus(a, 'Ready. Create or join a session.', WAIT);
    for (const page of [a, b]) {
      assert.deepEqual(page.errors.map(String), []);
      await page.close();
    }
  });
});
