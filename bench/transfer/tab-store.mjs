// What receiving a file on the fast protocol costs a browser tab, without a peer: a page of the
// real engine (src/transfer.js) and received store (IndexedDB, or with `--store files` the
// origin's private file system where it opens) in Chromium and Firefox gets a
// file's frames from a stand-in channel at a set rate, as a data channel would hand them in,
// then its end; the tab's RSS is sampled while it receives and while it verifies.
//   node bench/transfer/tab-store.mjs [--mib 1024] [--rate 50] [--only chromium,firefox] [--store files]
// `--rate`: MB/s the frames come at.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { launchBrowser, startStaticServer } from '../../tests/page/harness.mjs';
import { launchFirefox } from '../../tests/lib/firefox.mjs';
import { processTree } from './process-memory.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const MIB = 1024 * 1024;
const mib = Number(arg('mib', 1024));
const rate = Number(arg('rate', 50));
const only = arg('only', 'chromium,firefox').split(',');
const files = arg('store', 'disk') === 'files';
const inMiB = (bytes) => (bytes / MIB).toFixed(0);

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
const tabRss = (pid, isTab) => processTree(pid).filter((p) => isTab(cmdline(p))).reduce((sum, p) => sum + rss(p), 0);

// The file's bytes: word i of the file holds i (little-endian), so the page makes them as
// fast as a channel brings them and this side knows the digest.
function expectedDigest(size) {
  const list = [];
  const segment = new Uint32Array(MIB / 4);
  for (let at = 0; at < size; at += MIB) {
    for (let i = 0; i < segment.length; i += 1) segment[i] = at / 4 + i;
    list.push(crypto.createHash('sha256').update(segment).digest());
  }
  return crypto.createHash('sha256').update(Buffer.concat(list)).digest('hex');
}

// Runs in the page: frames of 64 KiB every few milliseconds at `rate` MB/s, then the end.
async function receive({ size, rate: mbps, digest, files }) {
  const T = await import('/transfer.js');
  const S = await import('/received-store.js');
  let store = await S.openReceivedStore({ files });
  // Parts handed to the store and not yet written: the most at once.
  let waiting = 0;
  let mostWaiting = 0;
  const real = store;
  store = {
    ...real,
    append: async (key, blob) => {
      waiting += 1;
      mostWaiting = Math.max(mostWaiting, waiting);
      try {
        return await real.append(key, blob);
      } finally {
        waiting -= 1;
      }
    },
  };
  const sent = [];
  const channel = { readyState: 'open', bufferedAmount: 0, send: (m) => sent.push(m), addEventListener() {} };
  let ended = null;
  const done = new Promise((resolve) => {
    ended = resolve;
  });
  const engine = new T.FastTransfers({
    channel, store,
    events: { offered() {}, progress() {}, ended: (dir, key, state, code, blob) => ended({ state, code, size: blob && blob.size }) },
  });
  globalThis.benchPhase = 'receiving';
  engine.handleMessage(JSON.stringify({ type: 'file_offer', transfer: 1, transferId: 'file-1', name: 'x', size, mime: '' }));
  const start = performance.now();
  let offset = 0;
  await new Promise((resolve) => {
    const tick = () => {
      const due = Math.min(size, ((performance.now() - start) / 1000) * mbps * 1e6);
      while (offset < due) {
        const length = Math.min(T.FRAME_PAYLOAD, size - offset);
        const frame = new ArrayBuffer(T.HEADER_SIZE + length);
        const view = new DataView(frame);
        view.setUint32(0, 1);
        view.setUint32(4, Math.floor(offset / 0x100000000));
        view.setUint32(8, offset % 0x100000000);
        const words = new Uint32Array(frame, T.HEADER_SIZE, length / 4);
        for (let i = 0; i < words.length; i += 1) words[i] = offset / 4 + i;
        engine.handleMessage(frame);
        offset += length;
      }
      if (offset >= size) {
        resolve();
      } else {
        setTimeout(tick, 4);
      }
    };
    tick();
  });
  const receivedMs = performance.now() - start;
  globalThis.benchPhase = 'verifying';
  engine.handleMessage(JSON.stringify({ type: 'file_end', transfer: 1, hash: T.HASH_NAME, digest }));
  const result = await done;
  globalThis.benchPhase = 'done';
  return { ...result, kind: real.kind, mostWaiting, receivedMs, verifiedMs: performance.now() - start - receivedMs, answers: sent.filter((m) => typeof m === 'string') };
}

async function measure(name, evaluate, tab) {
  const size = mib * MIB;
  const digest = expectedDigest(size);
  const idle = tab();
  const peaks = { receiving: 0, verifying: 0 };
  let phase = 'receiving';
  const timer = setInterval(() => {
    peaks[phase] = Math.max(peaks[phase], tab());
  }, 100);
  const phases = setInterval(() => {
    evaluate('globalThis.benchPhase').then((p) => {
      if (p === 'verifying') phase = p;
    }, () => {});
  }, 100);
  const result = await evaluate(`(${receive})(${JSON.stringify({ size, rate, digest, files })})`);
  clearInterval(timer);
  clearInterval(phases);
  console.log(`${name} (${result.kind} store): ${result.state} ${result.code}, received ${(size / 1e3 / result.receivedMs).toFixed(1)} MB/s,`
    + ` verified in ${(result.verifiedMs / 1000).toFixed(1)} s; tab RSS idle ${inMiB(idle)} MiB,`
    + ` rise receiving ${inMiB(peaks.receiving - idle)} MiB, verifying ${inMiB(peaks.verifying - idle)} MiB;`
    + ` at most ${result.mostWaiting} part(s) waiting for the store; answers ${result.answers.join(' ')}`);
}

const server = await startStaticServer();
try {
  console.log(`${mib} MiB at ${rate} MB/s; load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
  if (only.includes('chromium')) {
    const chromium = await launchBrowser();
    try {
      const page = await chromium.context.newPage();
      await page.goto(`${server.url}styles.css`);
      const top = fs.readdirSync('/proc').filter((e) => /^[0-9]+$/.test(e)).map(Number)
        .find((p) => cmdline(p).includes(`--user-data-dir=${chromium.userDataDir}`) && !cmdline(p).some((a) => a.startsWith('--type=')));
      await new Promise((resolve) => setTimeout(resolve, 2000));
      await measure('chromium', (e) => page.evaluate(e), () => tabRss(top, (c) => c.includes('--type=renderer')));
    } finally {
      await chromium.close();
    }
  }
  if (only.includes('firefox')) {
    const firefox = await launchFirefox();
    try {
      const page = await firefox.browser.newPage();
      await page.goto(`${server.url}styles.css`);
      await new Promise((resolve) => setTimeout(resolve, 2000));
      await measure('firefox', (e) => page.evaluate(e), () => tabRss(firefox.browser.process().pid,
        (c) => c.includes('-contentproc') && c[c.length - 1] === 'tab'));
    } finally {
      await firefox.close();
    }
  }
} finally {
  await server.close();
}
