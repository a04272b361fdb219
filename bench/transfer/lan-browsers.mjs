// One file from an app window sharing on the LAN to Chromium and to Firefox that open its LAN
// page, on a veth shaped to 1 Gbit/s (tbf): the page over plain http (no secure context, the
// embedded SHA-256 in workers) beside the same page that the browser is told to treat as a
// secure context (crypto.subtle), on the same link. For each, the page's own hashing cost:
// digestOfBlob over a 256 MiB Blob, as seconds per GiB; the CPU both ends spent and their
// busiest threads; and the ceiling of the same link: as many bytes on a bare channel of the
// same peer connection.
//   node bench/transfer/lan-browsers.mjs [--mib 1024] [--only chromium,firefox] [--pages lan,secure]
//     [--rounds 1] [--unshaped] [--no-raw]
// Needs root, network namespaces and the built host (DROPWAVE_BUILD_DIR). MB/s from the choice
// in the window to the browser's Download button. Whatever fails or stops it (a signal too),
// the browsers, the window, its display and the namespaces go.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chooseFiles, waitFor } from '../../tests/lib/host.mjs';
import { hostWindowIn, stopChild } from '../../tests/lib/display.mjs';
import { createLan, destroyLan } from '../../tests/lib/netns.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const MIB = 1024 * 1024;
const mib = Number(arg('mib', 1024));
const only = arg('only', 'chromium,firefox').split(',');
const shaped = !process.argv.includes('--unshaped');
const raw = !process.argv.includes('--no-raw');
const HASH_MIB = 256;
const TIMEOUT = 1800000;
const CALL_TIMEOUT = 600000;
// 1 Gbit/s; the burst and the queue (latency) are the bench's own choice, see README.md.
const TBF = ['rate', '1gbit', 'burst', '256kb', 'latency', '20ms'];
const js = (value) => JSON.stringify(value);
const line = (text) => console.log(text);
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').trim();
const RUNNER = fileURLToPath(new URL('../../tests/lib/netns-browser.mjs', import.meta.url));
const statusIs = (text) => `document.getElementById('status-message').textContent === ${js(text)}`;
const click = (end, selector) => end.evaluate(`document.querySelector(${js(selector)}).click(); true`);

// A browser in `ns`, driven through the runner; `secure` makes the page's origin a secure one.
// Every call fails when the runner ends, and after `timeout` ms.
async function browserIn(ns, kind, secure) {
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), `dropwave-bench-${kind}-`));
  const child = spawn('ip', ['netns', 'exec', ns, process.execPath, RUNNER, kind, downloads, ...(secure ? [secure] : [])],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => {});
  const pending = new Map();
  let nextId = 0;
  let gone = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    gone = new Error(`the ${kind} runner ended (${signal || code})`);
    for (const waiting of pending.values()) waiting.reject(gone);
    pending.clear();
    resolve();
  }));
  const ready = new Promise((resolve, reject) => {
    exited.then(() => reject(gone));
    readline.createInterface({ input: child.stdout }).on('line', (text) => {
      let message = null;
      try {
        message = JSON.parse(text);
      } catch {
        process.stderr.write(`${kind}: ${text}\n`);
        return;
      }
      if (message.ready) {
        resolve();
        return;
      }
      const waiting = pending.get(message.id);
      pending.delete(message.id);
      if (!waiting) return;
      if (message.error) waiting.reject(new Error(message.error));
      else waiting.resolve(message.value);
    });
  });
  const close = async () => {
    child.stdin.end();
    const t = setTimeout(() => child.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(t);
    fs.rmSync(downloads, { recursive: true, force: true });
  };
  try {
    await ready;
  } catch (e) {
    await close();
    throw e;
  }
  const run = (fn, a = null, timeout = CALL_TIMEOUT) => new Promise((resolve, reject) => {
    if (gone) {
      reject(gone);
      return;
    }
    const id = nextId;
    nextId += 1;
    const timer = setTimeout(() => {
      pending.delete(id);
      reject(new Error(`${kind}: no answer in ${timeout / 1000} s`));
    }, timeout);
    pending.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    child.stdin.write(`${js({ id, fn: fn.toString(), arg: a })}\n`);
  });
  return {
    run,
    evaluate: (expr, timeout) => run(async ({ page }, e) => page.evaluate(e), expr, timeout),
    waitFor: (expr, timeout = 60000) => run(async ({ page }, [e, t]) => {
      await page.waitForFunction(e, { timeout: t, polling: 200 });
      return true;
    }, [expr, timeout], timeout + 30000).catch((e) => { throw new Error(`${kind}: ${expr}: ${e.message.split('\n')[0]}`); }),
    errors: () => run(async ({ errors }) => errors.slice(-10)),
    close,
  };
}

// What a page shows, for the message of a run that failed: its status and its newest items.
const SHOWN = `(() => [document.getElementById('status-message').textContent,
  ...Array.from(document.querySelectorAll('#chat-history > *')).slice(-3).map((e) => e.textContent.replace(/\\s+/g, ' ').trim()),
  ...Array.from(document.querySelectorAll('button')).filter((e) => e.offsetParent !== null).map((e) => \`[\${e.textContent.trim()}]\`)])()`;

// The ceiling of the same link: a channel of the bench's own beside the session's, on the same
// peer connection (negotiated, so no signaling), 64 KiB messages kept between the fast
// protocol's marks (1 and 4 MiB buffered), counted at the other end; nothing hashed or stored.
// KEEP_PCS, run in both pages before the session, keeps their peer connections at hand.
const KEEP_PCS = `(() => {
  if (window.__pcs) return true;
  window.__pcs = [];
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
  Object.setPrototypeOf(window.RTCPeerConnection, Original);
  return true;
})()`;
const RAW_CHANNEL = "window.__pcs.at(-1).createDataChannel('bench-raw', { negotiated: true, id: 900, ordered: true })";

async function rawCeiling(alpha, b, bytes) {
  await b.evaluate(`(() => {
    const ch = ${RAW_CHANNEL};
    ch.binaryType = 'arraybuffer';
    window.__raw = { got: 0, first: 0, last: 0 };
    ch.onmessage = (e) => {
      if (window.__raw.got === 0) window.__raw.first = performance.now();
      window.__raw.got += e.data.byteLength;
      window.__raw.last = performance.now();
    };
    return true;
  })()`);
  const start = Date.now();
  await alpha.evaluate(`(() => {
    const ch = ${RAW_CHANNEL};
    const message = new Uint8Array(65536);
    let sent = 0;
    const pump = () => {
      while (sent < ${bytes} && ch.bufferedAmount < ${4 * MIB}) {
        ch.send(message);
        sent += message.byteLength;
      }
    };
    ch.bufferedAmountLowThreshold = ${MIB};
    ch.onbufferedamountlow = pump;
    if (ch.readyState === 'open') pump();
    else ch.onopen = pump;
    return true;
  })()`);
  await b.waitFor(`window.__raw.got >= ${bytes}`, TIMEOUT);
  return bytes / 1e6 / ((Date.now() - start) / 1000);
}

// In the page: seconds per GiB of digestOfBlob over HASH_MIB MiB of random bytes, best of two,
// and the scripts of the workers the page started meanwhile.
async function hashCost(b) {
  const workers = [];
  await b.run(async ({ page }) => {
    page.on('workercreated', (w) => { globalThis.__workers = [...(globalThis.__workers || []), w.url()]; });
    return true;
  });
  const seconds = await b.evaluate(`(async () => {
    const { digestOfBlob } = await import('/transfer.js');
    const parts = [];
    for (let i = 0; i < ${HASH_MIB / 4}; i += 1) {
      const part = new Uint8Array(${4 * MIB});
      for (let at = 0; at < part.length; at += 65536) crypto.getRandomValues(part.subarray(at, at + 65536));
      parts.push(part);
    }
    const blob = new Blob(parts);
    let best = Infinity;
    for (let i = 0; i < 2; i += 1) {
      const start = performance.now();
      await digestOfBlob(blob);
      best = Math.min(best, (performance.now() - start) / 1000);
    }
    return best * ${1024 / HASH_MIB};
  })()`);
  workers.push(...await b.run(async () => globalThis.__workers || []));
  return { seconds, workers };
}

// CPU ticks of every thread of the processes in namespace `ns`: "process/thread" -> ticks.
function threadTicks(ns) {
  const ticks = new Map();
  let pids = [];
  try {
    pids = execFileSync('ip', ['netns', 'pids', ns]).toString().split(/\s+/).filter(Boolean);
  } catch {
    return ticks;
  }
  for (const pid of pids) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    // Chromium rewrites its command line, so the process's name and its --type are taken apart.
    let name = '?';
    try {
      const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const type = /--type=([\w-]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
      name = `${comm}${type ? `:${type[1]}` : ''}`;
    } catch {
      // gone meanwhile
    }
    for (const tid of tids) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const close = stat.lastIndexOf(')');
        const comm = stat.slice(stat.indexOf('(') + 1, close);
        const fields = stat.slice(close + 2).split(' ');
        ticks.set(`${name}[${pid}]/${comm}[${tid}]`, Number(fields[11]) + Number(fields[12]));
      } catch {
        // gone meanwhile
      }
    }
  }
  return ticks;
}

// CPU seconds per GiB of a namespace's processes between two looks, and its busiest threads
// as a share of one core over `seconds`.
function cpuSpent(before, after, seconds, gib) {
  const hz = 100;
  const rows = [...after].map(([key, t]) => [key.replace(/\[\d+\]/g, ''), (t - (before.get(key) || 0)) / hz]);
  const total = rows.reduce((sum, [, s]) => sum + s, 0);
  const top = rows.sort((a, b) => b[1] - a[1]).slice(0, 4)
    .map(([key, s]) => `${key} ${Math.round((100 * s) / seconds)} %`);
  return { perGib: total / gib, top };
}

const pages = arg('pages', 'lan,secure').split(',');
const rounds = Number(arg('rounds', 1));
const cleanups = [];
let cleaning = null;
// Undoes what was set up, newest first, once, whatever failed; every step is tried.
function cleanup() {
  cleaning ||= (async () => {
    while (cleanups.length > 0) {
      await Promise.resolve().then(cleanups.pop()).catch((e) => console.error(`cleanup: ${e.message}`));
    }
  })();
  return cleaning;
}
const bail = (why, code) => {
  console.error(why);
  process.exitCode = code;
  cleanup().finally(() => process.exit(code));
};
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(signal, () => bail(`${signal}: cleaning up`, 130));
process.on('uncaughtException', (e) => bail(e, 1));
process.on('unhandledRejection', (e) => bail(e, 1));

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-bench-lan-browsers-'));
  cleanups.push(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const lan = createLan(['alpha', 'phone']);
  cleanups.push(() => destroyLan(lan));
  const [alphaNs, phone] = lan.hosts;
  fs.mkdirSync(`/etc/netns/${phone.ns}`, { recursive: true });
  cleanups.push(() => fs.rmSync(`/etc/netns/${phone.ns}`, { recursive: true, force: true }));
  fs.writeFileSync(`/etc/netns/${phone.ns}/resolv.conf`, `nameserver ${lan.gateway}\n`);
  if (shaped) {
    for (const h of lan.hosts) {
      const tc = ['netns', 'exec', h.ns, 'tc', 'qdisc'];
      spawnSync('ip', [...tc, 'del', 'dev', 'eth0', 'root'], { stdio: 'ignore' });
      execFileSync('ip', [...tc, 'add', 'dev', 'eth0', 'root', 'tbf', ...TBF]);
    }
  }
  process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const { host: alpha, display } = await hostWindowIn(alphaNs);
  cleanups.push(() => stopChild(display));
  cleanups.push(() => alpha.close());
  await alpha.evaluate(KEEP_PCS);
  await click(alpha, '#select-lan-btn');
  await alpha.waitFor(statusIs('Ready to share or discover on the local network.'), { timeout: 20000 });
  await click(alpha, '#toggle-lan-share-btn');
  await alpha.waitFor(statusIs('Sharing as "alpha"'), { timeout: 20000 });
  const link = `http://${alphaNs.address}:3004/`;
  const file = path.join(scratch, `bench-${mib}.bin`);
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(MIB);
  for (let i = 0; i < mib; i += 1) {
    block.writeUInt32BE(i, 0);
    fs.writeSync(fd, block);
  }
  fs.closeSync(fd);
  const qdisc = (h) => execFileSync('ip', ['netns', 'exec', h.ns, 'tc', '-s', 'qdisc', 'show', 'dev', 'eth0']).toString();
  // Packets tbf dropped and held back (over its rate), for both directions' queues.
  const drops = (h) => {
    const text = qdisc(h);
    return [/dropped (\d+)/, /overlimits (\d+)/].map((re) => Number((re.exec(text) || [0, 0])[1]));
  };
  line(`${mib} MiB from the window to a browser on its LAN page, veth ${shaped ? `shaped (tbf ${TBF.join(' ')})` : 'unshaped'};`
    + ` load ${load()}`);

  const results = [];
  let round = 0;
  for (const kind of ['chromium', 'firefox'].filter((k) => only.includes(k))) {
    for (let r = 0; r < rounds; r += 1) {
      for (const secure of [false, true].filter((s) => pages.includes(s ? 'secure' : 'lan'))) {
        round += 1;
        const what = `${kind}, ${secure ? 'secure page (crypto.subtle)' : 'LAN page over http (embedded SHA-256)'}`;
        const b = await browserIn(phone.ns, kind, secure ? link.slice(0, -1) : null);
        const closing = () => b.close();
        cleanups.push(closing);
        try {
          await b.run(async ({ page }, url) => { await page.goto(url); return true; }, link);
          await b.waitFor(statusIs('Ready to ask alpha to connect.'));
          await b.evaluate(KEEP_PCS);
          const context = await b.evaluate('[window.isSecureContext, typeof crypto.subtle]');
          if (context[0] !== secure) throw new Error(`${kind}: isSecureContext is ${context[0]}, wanted ${secure}`);
          const cost = await hashCost(b).catch((e) => {
            line(`${what}: the hashing measure failed: ${e.message.split('\n')[0]}`);
            return { seconds: NaN, workers: [] };
          });
          // A name of its own each time: the window warns of a known name with a new identity,
          // and holds what it sends until the person answers.
          await b.evaluate(`document.getElementById('lan-join-name').value = 'bench-${kind}-${round}';
            document.getElementById('lan-join-ask-btn').click(); true`);
          await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`, { timeout: 60000 });
          await click(alpha, '#lan-consent-accept');
          await b.waitFor(statusIs('Session active.'));
          const ready = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";
          const items = "document.querySelectorAll('#chat-history > *').length";
          const itemsBefore = await alpha.evaluate(items);
          const dropsBefore = lan.hosts.map(drops);
          const cpuBefore = [threadTicks(alphaNs.ns), threadTicks(phone.ns)];
          const start = Date.now();
          await chooseFiles(alpha, [file]);
          try {
            // Sending starts at once, or something holds it: the message says what.
            await alpha.waitFor(`${items} > ${itemsBefore}`, { timeout: 30000 });
            await b.waitFor(`${ready} > 0`, TIMEOUT);
          } catch (e) {
            const shown = await Promise.all([alpha.evaluate(SHOWN), b.evaluate(SHOWN), b.errors()].map((p) => p.catch((x) => x.message)));
            throw new Error(`${e.message}\n  window: ${js(shown[0])}\n  browser: ${js(shown[1])}\n  page errors: ${js(shown[2])}`);
          }
          const seconds = (Date.now() - start) / 1000;
          const cpu = [threadTicks(alphaNs.ns), threadTicks(phone.ns)].map((after, i) => cpuSpent(cpuBefore[i], after, seconds, mib / 1024));
          const dropped = lan.hosts.map((h, i) => drops(h).map((n, j) => n - dropsBefore[i][j]).join(' dropped, ') + ' over the rate');
          const mbps = (mib * MIB) / 1e6 / seconds;
          results.push({ kind, secure, mbps, cost });
          line(`${what}: ${mbps.toFixed(1)} MB/s; hashing ${cost.seconds.toFixed(2)} s/GiB`
            + `${cost.workers.length ? ` in ${cost.workers.length} worker(s)` : ''}; load ${load()}`);
          line(`  CPU s/GiB: window ${cpu[0].perGib.toFixed(2)}, browser ${cpu[1].perGib.toFixed(2)}; tbf ${shaped ? dropped.join(' / ') : 'none'}`);
          line(`  busiest, window: ${cpu[0].top.join(', ')}`);
          line(`  busiest, browser: ${cpu[1].top.join(', ')}`);
          if (raw) {
            const rawMbps = await rawCeiling(alpha, b, mib * MIB);
            results.at(-1).raw = rawMbps;
            line(`  raw channel on the same link: ${rawMbps.toFixed(1)} MB/s; the file ${(100 * mbps / rawMbps).toFixed(1)} % of it`);
          }
          await b.evaluate(`document.getElementById('end-session-btn').click(); true`);
          await alpha.waitFor(statusIs('Sharing as "alpha"'), { timeout: 60000 });
        } finally {
          cleanups.splice(cleanups.indexOf(closing), 1);
          await closing();
        }
      }
    }
  }
  for (const kind of ['chromium', 'firefox']) {
    const mean = (list) => list.reduce((sum, x) => sum + x, 0) / list.length;
    const lanRuns = results.filter((r) => r.kind === kind && !r.secure);
    const secureRuns = results.filter((r) => r.kind === kind && r.secure);
    if (lanRuns.length && secureRuns.length) {
      const ratio = mean(lanRuns.map((r) => r.mbps)) / mean(secureRuns.map((r) => r.mbps));
      const hashRatio = mean(lanRuns.map((r) => r.cost.seconds)) / mean(secureRuns.map((r) => r.cost.seconds));
      line(`${kind}: LAN page ${(100 * ratio).toFixed(1)} % of the secure page's MB/s (target 80 %: ${ratio >= 0.8 ? 'met' : 'not met'});`
        + ` hashing ${hashRatio.toFixed(2)}x the secure page's time per GiB`);
    }
  }
}

try {
  await main();
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  await cleanup();
}
