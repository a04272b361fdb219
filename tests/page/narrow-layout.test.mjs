// At a phone's width nothing runs off the side and every control a finger hits is at least
// 44 x 44 px, over the views a session goes through: setup (online and LAN), a new code with
// its link, and the connected view with chat and file items on both sides.
//   DROPWAVE_NARROW_SHOTS=<dir> also saves a screenshot of each view in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, pageFixture, waitStatus } from './harness.mjs';

const fx = pageFixture();
const SIZES = [[360, 740], [320, 640]];
const TARGET_PX = 44;
const shots = process.env.DROPWAVE_NARROW_SHOTS;

// What a view breaks at this width: sideways overflow of the page or of any scroller, and
// visible controls below the target size. A control inside a label is hit through the label.
function faults(page, least) {
  return page.evaluate((min) => {
    const found = [];
    const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${e.className} "${e.textContent.trim().slice(0, 20)}"`;
    const root = document.documentElement;
    if (root.scrollWidth > window.innerWidth) found.push(`page ${root.scrollWidth} wide`);
    for (const e of document.querySelectorAll('body *')) {
      const style = getComputedStyle(e);
      if (['auto', 'scroll'].includes(style.overflowX) && e.scrollWidth > e.clientWidth + 1) {
        found.push(`${name(e)} scrolls sideways: ${e.scrollWidth} in ${e.clientWidth}`);
      }
    }
    const controls = 'button, input:not([type=hidden]), select, textarea, summary, a[href]';
    for (const control of document.querySelectorAll(controls)) {
      if (control.getClientRects().length === 0 || control.closest('.hidden')
        || getComputedStyle(control).visibility === 'hidden') continue;
      const hit = control.closest('label') || control;
      const { width, height } = hit.getBoundingClientRect();
      if (width < min - 0.5 || height < min - 0.5) {
        found.push(`${name(control)} ${Math.round(width)}x${Math.round(height)}`);
      }
    }
    return found;
  }, least);
}

test('narrow screens: no sideways overflow and no small targets in any view', async () => {
  const open = async () => {
    const page = await openPage(fx.browser.context, fx.web.url, { signalingUrl: fx.signal.url });
    await waitStatus(page, 'Ready. Create or join a session.');
    return page;
  };
  const [a, b] = [await open(), await open()];
  const views = {};
  const look = async (view, page) => {
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => document.fonts.ready);
      views[`${view} at ${width}x${height}`] = await faults(page, TARGET_PX);
      if (!shots || width !== SIZES[0][0]) continue;
      fs.mkdirSync(shots, { recursive: true });
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        await page.screenshot({ path: path.join(shots, `${view.replace(/\W+/g, '-')}-${colorScheme}.png`), fullPage: true });
      }
      await page.emulateMedia({ colorScheme: 'light' });
    }
  };
  await look('setup', b);
  await b.click('#select-lan-btn');
  await b.evaluate(() => {
    window.__emitHostEvent('peer-found', { name: 'Study laptop', host: '192.168.1.20', port: 3004 });
  });
  await look('LAN list', b);
  await b.click('#select-online-btn');
  await waitStatus(b, 'Ready. Create or join a session.');

  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await a.waitForSelector('#share-link-qr svg');
  await look('new code', a);

  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
  await a.fill('#chat-input', 'A message long enough to wrap over a few lines on a narrow screen.');
  await a.press('#chat-input', 'Enter');
  await a.setInputFiles('#file-input', [
    { name: 'a-rather-long-file-name-without-any-blanks-in-it.pdf', mimeType: 'application/pdf', buffer: crypto.randomBytes(4096) }]);
  await b.waitForFunction(() => document.querySelector('.download-btn:not([disabled])'), null, { timeout: 90000 });
  await look('sender', a);
  await look('receiver', b);
  assert.deepEqual(Object.entries(views).filter(([, found]) => found.length > 0), []);
  await a.close();
  await b.close();
});
