// A link partner's flood of direct offers into a page of ours (Debian's Chromium, the page
// harness's stand-in bridge): how long the page takes to answer while the events come and
// after, and what it holds. See README.md.
import { launchBrowser, pairPages, startSignal, startStaticServer } from '../../tests/page/harness.mjs';
import { DIRECT_OFFER, describeFigures, floodAndMeasure } from '../../tests/lib/direct-flood.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const pairs = arg('pairs', 2048);
const tiny = arg('tiny', 2048);

const web = await startStaticServer();
const signal = await startSignal('public');
const browser = await launchBrowser();
try {
  const [, page] = await pairPages(browser.context, web.url, signal.url, 45000, { direct_offer: DIRECT_OFFER });
  await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'direct_offer').length >= 2);
  const figures = await floodAndMeasure(page, browser.userDataDir, { pairs, tiny, deadlineMs: 600000 });
  const items = await page.evaluate(() => document.querySelectorAll('#chat-history .file-message.received').length);
  console.log(`${pairs} offer+cancel pairs, ${tiny} one-byte files: ${describeFigures(figures)}; ${items} items`);
} finally {
  await browser.close();
  await signal.close();
  await web.close();
}
