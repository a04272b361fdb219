// A link partner's flood of direct offers into a page of ours: how long the page takes to
// answer while its host's events come and after, and what it holds. In two real host windows
// by default (the events enter the page's own bridge), or with --harness in Debian's Chromium
// with the page harness's stand-in bridge. See README.md.
import { launchHost, pairHosts } from '../../tests/lib/host.mjs';
import { launchBrowser, pairPages, startSignal, startStaticServer } from '../../tests/page/harness.mjs';
import {
  DIRECT_OFFER, describeFigures, floodAndMeasure, hookHostEvents, rendererRss,
} from '../../tests/lib/direct-flood.mjs';
import { treeRss } from '../transfer/process-memory.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const pairs = arg('pairs', 2048);
const tiny = arg('tiny', 2048);
const limits = { pairs, tiny, deadlineMs: 600000, throughMs: 600000 };
const items = "document.querySelectorAll('#chat-history .file-message.received').length";

const signal = await startSignal('public');
const closing = [() => signal.close()];
try {
  let line;
  if (process.argv.includes('--harness')) {
    const web = await startStaticServer();
    const browser = await launchBrowser();
    closing.unshift(() => web.close(), () => browser.close());
    const [, page] = await pairPages(browser.context, web.url, signal.url, 45000, { direct_offer: DIRECT_OFFER });
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'direct_offer').length >= 2);
    const cdp = await page.context().newCDPSession(page);
    const figures = await floodAndMeasure(cdp, () => rendererRss(browser.userDataDir), limits);
    line = `harness: ${describeFigures(figures)}; ${await page.evaluate(items)} items`;
  } else {
    const env = { DROPWAVE_SIGNALING_URL: signal.url };
    const a = await launchHost({ env });
    const b = await launchHost({ env });
    closing.unshift(() => a.close(), () => b.close());
    await pairHosts(a, b);
    await hookHostEvents(b.cdp);
    const figures = await floodAndMeasure(b.cdp, () => treeRss(b.child.pid), limits);
    line = `window (RSS of the host's process tree): ${describeFigures(figures)}; ${await b.evaluate(items)} items`;
  }
  console.log(`${pairs} offer+cancel pairs, ${tiny} one-byte files, ${line}`);
} finally {
  for (const close of closing) await close();
}
