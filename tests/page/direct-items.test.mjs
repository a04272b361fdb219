// Received items of the direct path in real Chromium, fed the host's events as the bridge
// delivers them (one per task): a few files are an item each; a link partner's flood of
// offers cancelled before a byte and of tiny files leaves the page answering and one item for
// the burst; a folder's counts are the sender's word until saving counts what it held.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pairPages, startSignal, startStaticServer } from './harness.mjs';
import { DIRECT_OFFER, describeFigures, floodAndMeasure, rendererRss } from '../lib/direct-flood.mjs';

const WAIT = { timeout: 30000 };

let web;
let signal;
let browser;
let page;

const emit = (name, payload) => page.evaluate(([n, p]) => window.__emitHostEvent(n, p), [name, payload]);
const receivedItems = () => page.evaluate(() => Array.from(document.querySelectorAll('#chat-history .file-message.received'))
  .map((i) => ({
    name: i.querySelector('.file-name').textContent,
    size: i.querySelector('.file-size').textContent,
    stats: i.querySelector('.file-transfer-stats').textContent,
    action: i.querySelector('.action-area').textContent,
    saved: i.querySelector('.file-saved-to')?.textContent || '',
    group: i.classList.contains('file-group'),
  })));

describe('received direct items', () => {
  before(async () => {
    web = await startStaticServer();
    signal = await startSignal('public');
    browser = await launchBrowser();
    [, page] = await pairPages(browser.context, web.url, signal.url, WAIT.timeout, { direct_offer: DIRECT_OFFER });
    // The link asked its host for the direct path (after the probe at start).
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'direct_offer').length >= 2, null, WAIT);
  });

  after(async () => {
    await browser?.close();
    await signal?.close();
    await web?.close();
  });

  test('a few files: one item each, as before', async () => {
    for (const n of [1, 2, 3]) {
      await emit('direct-offer', { transfer: n, transferId: `file-${n}`, name: `photo-${n}.jpg`, size: 2048, mime: 'image/jpeg' });
    }
    await emit('direct-end', { direction: 'incoming', transfer: 2, code: 'cancelled_by_peer' });
    for (const n of [1, 3]) {
      await emit('direct-progress', { direction: 'incoming', transfer: n, bytes: 2048, size: 2048 });
      await emit('direct-end', { direction: 'incoming', transfer: n, code: 'completed', key: `k-${n}` });
    }
    await page.waitForFunction(() => document.querySelectorAll('#chat-history .file-message.received').length === 3, null, WAIT);
    assert.deepEqual((await receivedItems()).map(({ name, size, action, group }) => [name, size, action.trim(), group]), [
      ['photo-1.jpg', '2 KB', 'Download', false],
      ['photo-2.jpg', '2 KB', 'Cancelled by the other person', false],
      ['photo-3.jpg', '2 KB', 'Download', false],
    ]);
  });

  test('a folder says its counts are the sender\'s until the saved stream gives the real ones', async () => {
    const mime = 'application/vnd.dropwave.folder; files=1; bytes=0';
    await emit('direct-offer', { transfer: 9000, transferId: 'folder-1', name: 'Claims', size: 900000, mime });
    await emit('direct-end', { direction: 'incoming', transfer: 9000, code: 'completed', key: 'k-folder' });
    const folder = "Array.from(document.querySelectorAll('#chat-history .file-message.received')).find((i) => i.querySelector('.file-name').textContent === 'Claims')";
    await page.waitForFunction(`!(${folder}).querySelector('.download-btn').disabled`, null, WAIT);
    assert.equal(await page.evaluate(`(${folder}).querySelector('.file-size').textContent`), 'Folder \u00b7 1 file (as sent) \u00b7 0 Bytes');
    await page.evaluate(`(${folder}).querySelector('.download-btn').click()`);
    await emit('download-saved', { url: 'k-folder', name: 'Claims', path: '/home/u/Downloads/Claims', canOpen: false,
      folder: { files: 8000, bytes: 123456 } });
    await page.waitForFunction(`(${folder}).querySelector('.file-size').textContent === 'Folder \u00b7 8,000 files \u00b7 120.56 KB'`,
      null, WAIT);
  });
  test('thousands of offers: the page answers, one item holds the burst, Save all saves each file', async (t) => {
    const pairs = 2048;
    const tiny = 2048;
    const earlier = (await receivedItems()).length;
    const cdp = await page.context().newCDPSession(page);
    const figures = await floodAndMeasure(cdp, () => rendererRss(browser.userDataDir), { pairs, tiny });
    await cdp.detach();
    t.diagnostic(describeFigures(figures));
    await page.waitForFunction(() => document.querySelector('#chat-history .file-group .save-all-btn') !== null, null, WAIT);
    const items = (await receivedItems()).slice(earlier);
    // The burst's first offers are shown one by one; then one item takes the rest.
    const single = items.filter((i) => !i.group);
    const groups = items.filter((i) => i.group);
    assert.ok(single.length <= 20, `${single.length} items before the group`);
    assert.equal(groups.length, 1);
    assert.ok(single.every((i) => i.action === ' Cancelled by the other person'));
    const [group] = groups;
    assert.equal(group.name, '2,048 files');
    assert.equal(group.size, '2 KB');
    assert.equal(group.stats, `2,048 received \u00b7 ${(pairs - single.length).toLocaleString('en-US')} cancelled`);

    const saves = () => page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'direct_save').map((c) => c.args.key));
    const savedBefore = (await saves()).length;
    await page.click('#chat-history .file-group .save-all-btn');
    const keys = (await saves()).slice(savedBefore);
    assert.equal(keys.length, tiny);
    assert.deepEqual(new Set(keys), new Set(Array.from({ length: tiny }, (_, n) => `staged-${1000 + pairs + n}`)));
    await page.evaluate((saved) => {
      for (const key of saved.slice(1)) {
        window.__emitHostEvent('download-saved', { url: key, name: 'x', path: `/home/u/Downloads/${key}.txt`, canOpen: true });
      }
      window.__emitHostEvent('download-failed', { url: saved[0], name: 'x', error: 'disk full' });
    }, keys);
    await page.waitForFunction(() => document.querySelector('#chat-history .file-group .file-saved-to')?.textContent.startsWith('Saved '),
      null, WAIT);
    const [saved] = (await receivedItems()).filter((i) => i.group);
    assert.equal(saved.saved, 'Saved 2,047 files to /home/u/Downloads \u00b7 1 could not be saved: disk full');
    // The one that failed may be tried again.
    assert.match(saved.action, /Save all/);
  });
});
