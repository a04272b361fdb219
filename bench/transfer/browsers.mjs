// One file from an app window to another window, to Chromium and to Firefox, on the fast
// protocol, in one run; the browsers load the page a real dropwave-signal serves and join the
// window by its link.
//   node bench/transfer/browsers.mjs [--mib 1024] [--rounds 1] [--only window,chromium,firefox] [--timeline]
// Starts an Xvfb of its own unless DISPLAY names one; needs DROPWAVE_BUILD_DIR with host/kestrovane-dropwave and
// signal/dropwave-signal. Reports MB/s from the choice to the receiver's Download button, and
// for each receiver the RSS of its content processes (Chromium's and the window's
// --type=renderer, Firefox's -contentproc ... tab), peak while receiving beside idle just
// before, and the whole process tree the same way. --timeline prints the content processes'
// RSS once a second beside the receiving item's progress, and for 10 s after the file is ready.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chooseFiles, launchHost, pairHosts, useSignaling, waitFor } from '../../tests/lib/host.mjs';
import { launchFirefox } from '../../tests/lib/firefox.mjs';
import { launchBrowser, startSignal } from '../../tests/page/harness.mjs';
import { startXvfb } from '../../tests/lib/xvfb.mjs';
import { processTree, treeRss } from './process-memory.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const MIB = 1024 * 1024;
const mib = Number(arg('mib', 1024));
const rounds = Number(arg('rounds', 1));
const only = arg('only', 'window,chromium,firefox').split(',');
const timeline = process.argv.includes('--timeline');
const TIMEOUT = 1800000;
const READY = "document.getElementById('status-message').textContent === 'Session active.'";
const readyCount = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);
const inMiB = (bytes) => (bytes / MIB).toFixed(0);

// A command line as words; the browsers' helpers rewrite theirs as one string, so it is split
// at blanks too.
const cmdline = (p) => {
  try {
    return fs.readFileSync(`/proc/${p}/cmdline`, 'latin1').split(/[\0 ]/).filter(Boolean);
  } catch {
    return [];
  }
};
const rss = (p) => {
  try {
    const m = fs.readFileSync(`/proc/${p}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
};

// Chromium started by playwright: its processes are the ones naming its profile folder.
function chromiumPids(userDataDir) {
  const top = fs.readdirSync('/proc').filter((e) => /^[0-9]+$/.test(e)).map(Number)
    .filter((p) => cmdline(p).includes(`--user-data-dir=${userDataDir}`) && !cmdline(p).some((a) => a.startsWith('--type=')));
  return top.length === 1 ? top[0] : null;
}
const chromiumTab = (pid) => processTree(pid).filter((p) => cmdline(p).includes('--type=renderer'))
  .reduce((sum, p) => sum + rss(p), 0);
// The window's renderers keep the command line of the zygote that forked them.
const parentOf = (p) => {
  try {
    const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
};
const windowTab = (pid) => processTree(pid).filter((p) => cmdline(parentOf(p)).includes('--type=zygote'))
  .reduce((sum, p) => sum + rss(p), 0);
// Firefox's web content processes end their command line with the word "tab".
const firefoxTab = (pid) => processTree(pid).filter((p) => {
  const args = cmdline(p);
  return args.includes('-contentproc') && args[args.length - 1] === 'tab';
}).reduce((sum, p) => sum + rss(p), 0);

function sampler(measures) {
  const peaks = measures.map(() => 0);
  const look = () => measures.forEach((m, i) => { peaks[i] = Math.max(peaks[i], m()); });
  const timer = setInterval(look, 200);
  return () => {
    clearInterval(timer);
    look();
    return peaks;
  };
}

function writeRandomFile(file, size) {
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(MIB);
  for (let i = 0; i < size; i += 1) {
    block.writeUInt32BE(i, 0);
    fs.writeSync(fd, block);
  }
  fs.closeSync(fd);
}

// An end's expressions, whatever drives it.
const windowEnd = (host) => ({ evaluate: (e) => host.evaluate(e) });
const pageEnd = (page) => ({ evaluate: (e) => page.evaluate(e) });

async function untilTrue(end, expr) {
  await waitFor(() => end.evaluate(expr), { timeout: 120000, interval: 100, what: expr });
}

// The receiving item's bar, in percent; null before it shows.
const receivedPercent = "(() => { const bars = document.querySelectorAll('#chat-history .file-progress');"
  + ' return bars.length ? bars[bars.length - 1].value : null; })()';

// Once a second: seconds since the choice, the first measure in MiB, the receiver's percent.
function tracer(receiver, measure, start) {
  const rows = [];
  let busy = false;
  const look = async () => {
    if (busy) return;
    busy = true;
    const percent = await receiver.evaluate(receivedPercent).catch(() => null);
    rows.push(`${((Date.now() - start) / 1000).toFixed(0)}s ${inMiB(measure())}MiB ${percent ?? '-'}%`);
    busy = false;
  };
  const timer = setInterval(look, 1000);
  return async (name) => {
    // After the file is ready: what the process keeps once the work is done.
    for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setTimeout(resolve, 1000));
    clearInterval(timer);
    line(`  ${name} timeline: ${rows.join(', ')}`);
  };
}

// From the choice on `sender` to the receiver's Download button; memory sampled meanwhile.
async function timeTransfer(sender, receiver, file, measures = [], name = '') {
  const before = await receiver.evaluate(readyCount);
  const idle = measures.map((m) => m());
  const stop = sampler(measures);
  const start = Date.now();
  const trace = timeline && measures.length ? tracer(receiver, measures[0], start) : null;
  await chooseFiles(sender, [file]);
  await waitFor(async () => (await receiver.evaluate(readyCount)) > before,
    { timeout: TIMEOUT, interval: 100, what: 'the file' });
  const ms = Date.now() - start;
  const peaks = stop();
  await trace?.(name);
  return { ms, idle, peaks };
}

// The window makes a code; the browser page opens its link and is in the session at once.
async function joinByLink(win, open) {
  await win.evaluate("document.getElementById('select-online-btn').click(); true");
  await untilTrue(windowEnd(win), "document.getElementById('status-message').textContent === 'Ready. Create or join a session.'");
  await win.evaluate("document.getElementById('create-session-btn').click(); true");
  await untilTrue(windowEnd(win), "document.getElementById('share-link-text').textContent.includes('/#')");
  const link = await win.evaluate("document.getElementById('share-link-text').textContent");
  const end = await open(link);
  await untilTrue(windowEnd(win), READY);
  await untilTrue(end, READY);
  return end;
}

async function endSession(win) {
  await win.evaluate("document.getElementById('end-session-btn').click(); true");
  await untilTrue(windowEnd(win), "document.getElementById('status-message').textContent === 'Ready. Create or join a session.'");
}

const closers = [];
let signal = null;
const line = (text) => console.log(text);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-bench-browsers-'));
let xvfb = null;
try {
  if (!process.env.DISPLAY) {
    xvfb = await startXvfb({ screen: '1600x1200x24' });
    process.env.DISPLAY = `:${xvfb.number}`;
  }
  process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  signal = await startSignal('public');
  useSignaling(signal.url);
  const a = await launchHost();
  const b = await launchHost();
  closers.push(() => a.close(), () => b.close());
  const file = path.join(scratch, `bench-${mib}.bin`);
  writeRandomFile(file, mib);
  const bytes = mib * MIB;
  line(`${mib} MiB from an app window, fast protocol, ${rounds} round(s); load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);

  const results = { window: [], chromium: [], firefox: [] };
  for (let round = 0; round < rounds; round += 1) {
    if (only.includes('window')) {
      await pairHosts(a, b);
      const bpid = b.child.pid;
      results.window.push(await timeTransfer(a, windowEnd(b), file, [() => windowTab(bpid), () => treeRss(bpid)], 'window'));
      await endSession(a);
    }

    if (only.includes('chromium')) {
    const chromium = await launchBrowser();
    let page = null;
    await joinByLink(a, async (link) => {
      page = await chromium.context.newPage();
      await page.goto(link);
      return pageEnd(page);
    });
    const cpid = chromiumPids(chromium.userDataDir);
    results.chromium.push(await timeTransfer(a, pageEnd(page), file, [() => chromiumTab(cpid), () => treeRss(cpid)], 'chromium'));
    await endSession(a);
    await chromium.close();
    }

    if (only.includes('firefox')) {
    const firefox = await launchFirefox();
    let fpage = null;
    await joinByLink(a, async (link) => {
      fpage = await firefox.browser.newPage();
      await fpage.goto(link);
      return pageEnd(fpage);
    });
    const fpid = firefox.browser.process().pid;
    results.firefox.push(await timeTransfer(a, pageEnd(fpage), file, [() => firefoxTab(fpid), () => treeRss(fpid)], 'firefox'));
    await endSession(a);
    await firefox.close();
    }
    line(`round ${round + 1} done; load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
  }

  const best = (list) => Math.max(...list.map((r) => mbps(bytes, r.ms)));
  const base = results.window.length ? best(results.window) : NaN;
  const memory = (r) => `tab RSS idle ${inMiB(r.idle[0])} MiB, peak ${inMiB(r.peaks[0])} MiB (rise ${inMiB(r.peaks[0] - r.idle[0])} MiB);`
    + ` whole tree idle ${inMiB(r.idle[1])} MiB, peak ${inMiB(r.peaks[1])} MiB (rise ${inMiB(r.peaks[1] - r.idle[1])} MiB)`;
  if (results.window.length) {
    line(`window -> window: ${results.window.map((r) => mbps(bytes, r.ms).toFixed(2)).join(', ')} MB/s`);
    for (const r of results.window) line(`  ${memory(r)}`);
  }
  for (const name of ['chromium', 'firefox'].filter((n) => results[n].length)) {
    const figures = results[name].map((r) => mbps(bytes, r.ms).toFixed(2)).join(', ');
    line(`window -> ${name}: ${figures} MB/s, best ${(100 * best(results[name]) / base).toFixed(1)} % of window -> window`);
    for (const r of results[name]) line(`  ${memory(r)}`);
  }
} finally {
  for (const close of closers.reverse()) await close().catch(() => {});
  await signal?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
  xvfb?.child.kill('SIGTERM');
}
