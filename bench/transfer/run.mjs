// File transfer between two real host windows on loopback.
//   node bench/transfer/run.mjs [--mib 256] [--acked-mib 64] [--memory-mib 4096] [--sizes 16,64,256]
//     [--many 40] [--many-mib 16] [--one-mib 640]   (0 skips a part)
// Needs a display (Xvfb), DROPWAVE_BUILD_DIR with host/kestrovane-dropwave and
// signal/dropwave-signal, and a host built for a loopback signaling address.
// Reports, in one run: the fast protocol's MB/s beside the raw data channel of the same
// webview (at several message sizes) and beside the acknowledged protocol (a stand-in peer
// that never announces); and a large file received with the receiving host's process-tree
// RSS, peak beside idle, and the saved file's bytes checked; and the renderers of both sides
// while many files move at once, beside one file of the same total size.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { ACKNOWLEDGED_ONLY_PEER, chooseFiles, launchHost, pairHosts, waitFor } from '../../tests/lib/host.mjs';
import { startSignal } from '../../tests/page/harness.mjs';
import { processTree, treeRss } from './process-memory.mjs';
import { FRAME_PAYLOAD, HIGH_WATER, LOW_WATER } from '../../src/transfer.js';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const MIB = 1024 * 1024;
const transferMiB = Number(arg('mib', 256));
const ackedMiB = Number(arg('acked-mib', 64));
const memoryMiB = Number(arg('memory-mib', 4096));
const messageKiB = arg('sizes', '16,64,256').split(',').map(Number);
const manyFiles = Number(arg('many', 40));
const manyMiB = Number(arg('many-mib', 16));
const oneMiB = Number(arg('one-mib', manyFiles * manyMiB));

const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);

const cmdline = (p) => {
  try {
    return fs.readFileSync(`/proc/${p}/cmdline`, 'latin1');
  } catch {
    return '';
  }
};
const parentOf = (p) => {
  try {
    const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
};

// The web engine's renderer processes below pid (the page's own process): forked by a zygote,
// they keep its command line, so they are the zygote processes whose parent is one too.
function rendererRss(pid) {
  let total = 0;
  for (const p of processTree(pid)) {
    try {
      const zygote = (q) => cmdline(q).includes('--type=zygote');
      if (!cmdline(p).includes('--type=renderer') && !(zygote(p) && zygote(parentOf(p)))) continue;
      const m = fs.readFileSync(`/proc/${p}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
      if (m) total += Number(m[1]) * 1024;
    } catch { /* gone */ }
  }
  return total;
}

function memorySampler(pid, measure = treeRss) {
  let peak = 0;
  const timer = setInterval(() => { peak = Math.max(peak, measure(pid)); }, 200);
  return () => {
    clearInterval(timer);
    return Math.max(peak, measure(pid));
  };
}

// Peak renderer RSS of sender and receiver while `files` go from a to b, beside their RSS just
// before; the time until the last Download button.
async function renderersWhile(a, b, files, timeoutMs) {
  const readyCount = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";
  const before = await b.evaluate(readyCount);
  const idle = [rendererRss(a.child.pid), rendererRss(b.child.pid)];
  const stops = [memorySampler(a.child.pid, rendererRss), memorySampler(b.child.pid, rendererRss)];
  const start = Date.now();
  await chooseFiles(a, files);
  await waitFor(async () => (await b.evaluate(readyCount)) >= before + files.length,
    { timeout: timeoutMs, interval: 200, what: 'every file' });
  const ms = Date.now() - start;
  const peaks = stops.map((stop) => stop());
  return { ms, idle, peaks };
}


// Random MiB blocks, each stamped with its index so misplaced bytes cannot go unseen;
// gives back the file's SHA-256.
function writeRandomFile(file, mib) {
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(MIB);
  const hash = crypto.createHash('sha256');
  for (let i = 0; i < mib; i += 1) {
    block.writeUInt32BE(i, 0);
    fs.writeSync(fd, block);
    hash.update(block);
  }
  fs.closeSync(fd);
  return hash.digest('hex');
}

function sha256File(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buffer = Buffer.alloc(8 * MIB);
  for (;;) {
    const n = fs.readSync(fd, buffer, 0, buffer.length, null);
    if (n === 0) break;
    hash.update(buffer.subarray(0, n));
  }
  fs.closeSync(fd);
  return hash.digest('hex');
}

// Sends a file from a to b and returns the milliseconds from the choice to b's Download button.
async function timeTransfer(a, b, file, timeoutMs) {
  const readyCount = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";
  const before = await b.evaluate(readyCount);
  const start = Date.now();
  await chooseFiles(a, [file]);
  await waitFor(async () => (await b.evaluate(readyCount)) > before, { timeout: timeoutMs, interval: 50, what: 'the file' });
  return Date.now() - start;
}

// Raw throughput of the webview's data channels: two connections inside one page, one ordered
// channel, messages of one size kept flowing by bufferedAmount between the engine's marks.
const RAW_PROBE = (bytes, size) => `(async () => {
  const a = new RTCPeerConnection(); const b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const tx = a.createDataChannel('raw', { ordered: true });
  const received = new Promise((resolve) => {
    b.ondatachannel = (e) => { let n = 0; e.channel.onmessage = (m) => { n += m.data.byteLength; if (n >= ${bytes}) resolve(); }; };
  });
  await a.setLocalDescription(await a.createOffer()); await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer()); await a.setRemoteDescription(b.localDescription);
  await new Promise((r) => { tx.onopen = r; });
  const chunk = new ArrayBuffer(${size}); tx.bufferedAmountLowThreshold = ${LOW_WATER};
  const start = performance.now(); let sent = 0;
  while (sent < ${bytes}) {
    if (tx.bufferedAmount >= ${HIGH_WATER}) await new Promise((r) => { tx.onbufferedamountlow = r; });
    tx.send(chunk); sent += chunk.byteLength;
  }
  await received; const ms = performance.now() - start; a.close(); b.close(); return ms;
})()`;

async function pairOf(setupB = null) {
  const a = await launchHost();
  const b = await launchHost();
  if (setupB) await b.evaluate(setupB);
  await pairHosts(a, b);
  return [a, b];
}

const hosts = [];
let signal = null;
const line = (text) => console.log(text);
try {
  const a = await launchHost();
  const b = await launchHost();
  hosts.push(a, b);
  const url = new URL(await a.evaluate('window.dropwaveHost.settings.signalingUrl'));
  signal = await startSignal('public', Number(url.port));
  await pairHosts(a, b);
  if (transferMiB > 0) {
    line(`fast payload per message ${FRAME_PAYLOAD} bytes,`
      + ` channel kept between ${LOW_WATER} and ${HIGH_WATER} bytes buffered`);

    const file = path.join(a.home, `bench-${transferMiB}.bin`);
    writeRandomFile(file, transferMiB);
    const fastMs = await timeTransfer(a, b, file, 600000);
    const fast = mbps(transferMiB * MIB, fastMs);
    let bestRaw = 0;
    for (const kib of messageKiB) {
      const rawMs = await b.evaluate(RAW_PROBE(transferMiB * MIB, kib * 1024));
      const raw = mbps(transferMiB * MIB, rawMs);
      bestRaw = Math.max(bestRaw, raw);
      line(`raw data channel, ${kib} KiB messages, ${transferMiB} MiB: ${raw.toFixed(2)} MB/s`);
    }
    line(`fast protocol ${transferMiB} MiB: ${(fastMs / 1000).toFixed(2)} s, ${fast.toFixed(2)} MB/s`
      + ` = ${((fast / bestRaw) * 100).toFixed(1)} % of the best raw figure`);

    if (ackedMiB > 0) {
      const [c, d] = await pairOf(ACKNOWLEDGED_ONLY_PEER);
      hosts.push(c, d);
      const ackedFile = path.join(c.home, `bench-acked-${ackedMiB}.bin`);
      writeRandomFile(ackedFile, ackedMiB);
      const ackedMs = await timeTransfer(c, d, ackedFile, 1200000);
      const acked = mbps(ackedMiB * MIB, ackedMs);
      line(`acknowledged protocol ${ackedMiB} MiB: ${(ackedMs / 1000).toFixed(2)} s, ${acked.toFixed(2)} MB/s`
        + ` = ${((acked / bestRaw) * 100).toFixed(1)} % of the best raw figure; fast is ${(fast / acked).toFixed(1)} times faster`);
      await c.close();
      await d.close();
      hosts.splice(2);
    }
    fs.rmSync(file);
  }

  if (memoryMiB > 0) {
    const big = path.join(a.home, `bench-${memoryMiB}.bin`);
    const want = writeRandomFile(big, memoryMiB);
    let idle = 0;
    for (let i = 0; i < 10; i += 1) {
      idle = Math.max(idle, treeRss(b.child.pid));
      await new Promise((r) => setTimeout(r, 200));
    }
    const stop = memorySampler(b.child.pid);
    const bigMs = await timeTransfer(a, b, big, 3600000);
    const peakReceive = stop();
    line(`receive ${memoryMiB} MiB: ${(bigMs / 1000).toFixed(1)} s, ${mbps(memoryMiB * MIB, bigMs).toFixed(2)} MB/s`);
    line(`receiving host, process tree RSS: idle ${(idle / MIB).toFixed(0)} MiB, peak while receiving`
      + ` ${(peakReceive / MIB).toFixed(0)} MiB, rise ${((peakReceive - idle) / MIB).toFixed(0)} MiB`);
    fs.rmSync(big);
    const stopSave = memorySampler(b.child.pid);
    await b.evaluate("Array.from(document.querySelectorAll('#chat-history .download-btn:not([disabled])')).pop().click(); true");
    const saved = path.join(b.home, 'Downloads', path.basename(big));
    await waitFor(() => fs.existsSync(saved) && fs.statSync(saved).size === memoryMiB * MIB,
      { timeout: 1800000, interval: 500, what: 'the saved file' });
    await new Promise((r) => setTimeout(r, 1000));
    const peakSave = stopSave();
    const same = sha256File(saved) === want;
    line(`saved to Downloads: ${same ? 'identical bytes' : 'BYTES DIFFER'}; peak RSS while saving`
      + ` ${(peakSave / MIB).toFixed(0)} MiB, rise ${((peakSave - idle) / MIB).toFixed(0)} MiB`);
    fs.rmSync(saved);
  }

  if (manyFiles > 0 && oneMiB > 0) {
    // A fresh pair, so that neither run inherits the other's files and items.
    const [c, d] = await pairOf();
    hosts.push(c, d);
    const one = path.join(c.home, `bench-one-${oneMiB}.bin`);
    writeRandomFile(one, oneMiB);
    const many = Array.from({ length: manyFiles }, (_, i) => path.join(c.home, `bench-many-${i}.bin`));
    for (const file of many) writeRandomFile(file, manyMiB);
    const show = (what, run) => {
      const [sender, receiver] = run.peaks.map((peak, i) => `peak ${(peak / MIB).toFixed(0)} MiB`
        + ` (idle ${(run.idle[i] / MIB).toFixed(0)})`);
      line(`${what}: ${(run.ms / 1000).toFixed(1)} s; sender renderer ${sender}; receiver renderer ${receiver}`);
    };
    const oneRun = await renderersWhile(c, d, [one], 1800000);
    show(`one file of ${oneMiB} MiB`, oneRun);
    const manyRun = await renderersWhile(c, d, many, 1800000);
    show(`${manyFiles} files of ${manyMiB} MiB at once`, manyRun);
    const extra = manyRun.peaks.map((peak, i) => (peak - oneRun.peaks[i]) / MIB);
    line(`${manyFiles} files beside one: sender ${extra[0] >= 0 ? '+' : ''}${extra[0].toFixed(0)} MiB,`
      + ` receiver ${extra[1] >= 0 ? '+' : ''}${extra[1].toFixed(0)} MiB (target: at most +100 MiB each)`);
    for (const file of [one, ...many]) fs.rmSync(file);
  }
} finally {
  for (const h of hosts) await h.close();
  await signal?.close();
}
