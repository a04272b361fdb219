// One file from an app window sharing on the LAN to Chromium and to Firefox that open its LAN
// page, on a veth shaped to 1 Gbit/s (tbf): the page over plain http (no secure context, the
// embedded SHA-256 in workers) beside the same page that the browser is told to treat as a
// secure context (crypto.subtle), on the same link. For each, the page's own hashing cost:
// digestOfBlob over a 256 MiB Blob, as seconds per GiB.
//   node bench/transfer/lan-browsers.mjs [--mib 1024] [--only chromium,firefox] [--unshaped]
// Needs root, network namespaces and the built host (DROPWAVE_BUILD_DIR). MB/s from the choice
// in the window to the browser's Download button.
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
const HASH_MIB = 256;
const TIMEOUT = 1800000;
const js = (value) => JSON.stringify(value);
const line = (text) => console.log(text);
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').trim();
const RUNNER = fileURLToPath(new URL('../../tests/lib/netns-browser.mjs', import.meta.url));
const statusIs = (text) => `document.getElementById('status-message').textContent === ${js(text)}`;
const click = (end, selector) => end.evaluate(`document.querySelector(${js(selector)}).click(); true`);

// A browser in `ns`, driven through the runner; `secure` makes the page's origin a secure one.
async function browserIn(ns, kind, secure) {
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), `dropwave-bench-${kind}-`));
  const child = spawn('ip', ['netns', 'exec', ns, process.execPath, RUNNER, kind, downloads, ...(secure ? [secure] : [])],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const pending = new Map();
  let nextId = 0;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    exited.then((code) => reject(new Error(`the ${kind} runner exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).on('line', (text) => {
      const message = JSON.parse(text);
      if (message.ready) {
        resolve();
        return;
      }
      const waiting = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) waiting.reject(new Error(message.error));
      else waiting.resolve(message.value);
    });
  });
  const run = (fn, a = null) => new Promise((resolve, reject) => {
    const id = nextId;
    nextId += 1;
    pending.set(id, { resolve, reject });
    child.stdin.write(`${js({ id, fn: fn.toString(), arg: a })}\n`);
  });
  return {
    run,
    evaluate: (expr) => run(async ({ page }, e) => page.evaluate(e), expr),
    waitFor: (expr, timeout = 60000) => run(async ({ page }, [e, t]) => {
      await page.waitForFunction(e, { timeout: t, polling: 100 });
      return true;
    }, [expr, timeout]).catch((e) => { throw new Error(`${kind}: ${expr}: ${e.message.split('\n')[0]}`); }),
    async close() {
      child.stdin.end();
      const t = setTimeout(() => child.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(t);
      fs.rmSync(downloads, { recursive: true, force: true });
    },
  };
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

let lan = null;
let display = null;
let alpha = null;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-bench-lan-browsers-'));
try {
  lan = createLan(['alpha', 'phone']);
  const [alphaNs, phone] = lan.hosts;
  fs.mkdirSync(`/etc/netns/${phone.ns}`, { recursive: true });
  fs.writeFileSync(`/etc/netns/${phone.ns}/resolv.conf`, `nameserver ${lan.gateway}\n`);
  if (shaped) {
    for (const h of lan.hosts) {
      const tc = ['netns', 'exec', h.ns, 'tc', 'qdisc'];
      spawnSync('ip', [...tc, 'del', 'dev', 'eth0', 'root'], { stdio: 'ignore' });
      execFileSync('ip', [...tc, 'add', 'dev', 'eth0', 'root', 'tbf', 'rate', '1gbit', 'burst', '256kb', 'latency', '20ms']);
    }
  }
  process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  ({ host: alpha, display } = await hostWindowIn(alphaNs));
  await click(alpha, '#select-lan-btn');
  await alpha.waitFor(statusIs('Ready to share or discover on the local network.'), { timeout: 20000 });
  await click(alpha, '#toggle-lan-share-btn');
  await alpha.waitFor(statusIs('Sharing as "alpha"'), { timeout: 20000 });
  const link = `http://${alphaNs.address}:3004/`;
  const file = path.join(alpha.home, `bench-${mib}.bin`);
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(MIB);
  for (let i = 0; i < mib; i += 1) {
    block.writeUInt32BE(i, 0);
    fs.writeSync(fd, block);
  }
  fs.closeSync(fd);
  line(`${mib} MiB from the window to a browser on its LAN page, veth ${shaped ? 'shaped to 1 Gbit/s (tbf)' : 'unshaped'};`
    + ` load ${load()}`);

  const results = [];
  let round = 0;
  for (const kind of ['chromium', 'firefox'].filter((k) => only.includes(k))) {
    for (const secure of [false, true]) {
      round += 1;
      const b = await browserIn(phone.ns, kind, secure ? link.slice(0, -1) : null);
      try {
        await b.run(async ({ page }, url) => { await page.goto(url); return true; }, link);
        await b.waitFor(statusIs('Ready to ask alpha to connect.'));
        const context = await b.evaluate('[window.isSecureContext, typeof crypto.subtle]');
        if (context[0] !== secure) throw new Error(`${kind}: isSecureContext is ${context[0]}, wanted ${secure}`);
        const cost = await hashCost(b).catch((e) => {
          line(`${kind}: the hashing measure failed: ${e.message.split('\n')[0]}`);
          return { seconds: NaN, workers: [] };
        });
        await b.evaluate(`document.getElementById('lan-join-name').value = 'bench';
          document.getElementById('lan-join-ask-btn').click(); true`);
        await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`, { timeout: 60000 });
        await click(alpha, '#lan-consent-accept');
        await b.waitFor(statusIs('Session active.'));
        const ready = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";
        const start = Date.now();
        await chooseFiles(alpha, [file]);
        await b.waitFor(`${ready} > 0`, TIMEOUT);
        const ms = Date.now() - start;
        const mbps = (mib * MIB) / 1e6 / (ms / 1000);
        results.push({ kind, secure, mbps, cost });
        line(`${kind}, ${secure ? 'secure page (crypto.subtle)' : 'LAN page over http (embedded SHA-256)'}:`
          + ` ${mbps.toFixed(1)} MB/s; hashing ${cost.seconds.toFixed(2)} s/GiB`
          + `${cost.workers.length ? ` in ${cost.workers.length} worker(s)` : ''}; load ${load()}`);
        await b.evaluate(`document.getElementById('end-session-btn').click(); true`);
        await alpha.waitFor(statusIs('Sharing as "alpha"'), { timeout: 60000 });
      } finally {
        await b.close();
      }
    }
  }
  for (const kind of ['chromium', 'firefox']) {
    const lanRun = results.find((r) => r.kind === kind && !r.secure);
    const secureRun = results.find((r) => r.kind === kind && r.secure);
    if (lanRun && secureRun) {
      line(`${kind}: LAN page ${(100 * lanRun.mbps / secureRun.mbps).toFixed(1)} % of the secure page's MB/s (target 80 %);`
        + ` hashing ${(lanRun.cost.seconds / secureRun.cost.seconds).toFixed(2)}x the secure page's time per GiB`);
    }
  }
} finally {
  await alpha?.close().catch(() => {});
  await stopChild(display).catch(() => {});
  if (lan) {
    fs.rmSync(`/etc/netns/${lan.hosts[1]?.ns}`, { recursive: true, force: true });
    destroyLan(lan);
  }
  fs.rmSync(scratch, { recursive: true, force: true });
}
