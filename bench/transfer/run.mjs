// File transfer between two real host windows on loopback.
//   node bench/transfer/run.mjs [--mib 64] [--memory-mib 1024]
// Needs a display (Xvfb), DROPWAVE_BUILD_DIR with host/kestrovane-dropwave and
// signal/dropwave-signal, and a host built for a loopback signaling address.
// Reports: MB/s of one file against the pacing ceiling (256 KiB per 50 ms = 5.24 MB/s) and
// against raw data-channel throughput in the same webview; peak memory of the receiving
// host (its process tree) while it receives a large file.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchHost, waitFor } from '../../tests/lib/host.mjs';
import { startSignal } from '../../tests/page/harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const MIB = 1024 * 1024;
const transferMiB = arg('mib', 64);
const memoryMiB = arg('memory-mib', 1024);
const CEILING = (256 * 1024) / 0.05 / 1e6; // MB/s

const js = (v) => JSON.stringify(v);
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);

// Every process below pid (the host and its web engine helpers).
function processTree(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

function statusField(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

function memorySampler(pid) {
  let peakTreeRss = 0;
  const peaks = new Map();
  const sample = () => {
    let total = 0;
    for (const p of processTree(pid)) {
      total += statusField(p, 'VmRSS');
      peaks.set(p, Math.max(peaks.get(p) || 0, statusField(p, 'VmHWM')));
    }
    peakTreeRss = Math.max(peakTreeRss, total);
  };
  const timer = setInterval(sample, 200);
  sample();
  return () => {
    sample();
    clearInterval(timer);
    return { peakTreeRss, peakSingle: Math.max(...peaks.values()) };
  };
}

async function waitStatus(host, text, timeout = 30000) {
  await host.waitFor(`document.getElementById('status-message').textContent === ${js(text)}`, { timeout });
}

async function pair(a, b) {
  for (const host of [a, b]) {
    await host.evaluate("document.getElementById('select-online-btn').click()");
    await waitStatus(host, 'Ready. Create or join a session.');
  }
  await a.evaluate("document.getElementById('create-session-btn').click()");
  await waitStatus(a, 'Code created...');
  const code = await a.evaluate("document.getElementById('session-code-text').textContent");
  await b.evaluate(`document.getElementById('join-code-input').value = ${js(code)};
    document.getElementById('join-session-btn').click()`);
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
}

function writeRandomFile(file, mib) {
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(MIB);
  for (let i = 0; i < mib; i += 1) fs.writeSync(fd, block);
  fs.closeSync(fd);
}

// Sends a file from a to b and returns the milliseconds from the choice to b's Download button.
async function timeTransfer(a, b, file, timeoutMs) {
  const readyCount = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";
  const before = await b.evaluate(readyCount);
  const { root } = await a.cdp.send('DOM.getDocument');
  const { nodeId } = await a.cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file-input' });
  const start = Date.now();
  await a.cdp.send('DOM.setFileInputFiles', { nodeId, files: [file] });
  await waitFor(async () => (await b.evaluate(readyCount)) > before, { timeout: timeoutMs, interval: 50, what: 'the file' });
  return Date.now() - start;
}

// Raw throughput of the webview's data channels: two connections inside one page, ordered
// channel, 256 KiB messages, kept flowing by bufferedAmount instead of acknowledgements.
const RAW_PROBE = (bytes) => `(async () => {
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
  const chunk = new ArrayBuffer(256 * 1024); tx.bufferedAmountLowThreshold = 4 * 1024 * 1024;
  const start = performance.now(); let sent = 0;
  while (sent < ${bytes}) {
    if (tx.bufferedAmount > 8 * 1024 * 1024) await new Promise((r) => { tx.onbufferedamountlow = r; });
    tx.send(chunk); sent += chunk.byteLength;
  }
  await received; const ms = performance.now() - start; a.close(); b.close(); return ms;
})()`;

const a = await launchHost();
const b = await launchHost();
let signal = null;
try {
  const url = new URL(await a.evaluate('window.dropwaveHost.settings.signalingUrl'));
  signal = await startSignal('public', Number(url.port));
  await pair(a, b);

  const file = path.join(a.home, `bench-${transferMiB}.bin`);
  writeRandomFile(file, transferMiB);
  const ms = await timeTransfer(a, b, file, 600000);
  const paced = mbps(transferMiB * MIB, ms);
  const rawMs = await b.evaluate(RAW_PROBE(transferMiB * MIB));
  const raw = mbps(transferMiB * MIB, rawMs);
  console.log(`transfer ${transferMiB} MiB: ${(ms / 1000).toFixed(2)} s, ${paced.toFixed(2)} MB/s`
    + ` = ${((paced / CEILING) * 100).toFixed(1)} % of the ${CEILING.toFixed(2)} MB/s ceiling`);
  console.log(`raw data channel ${transferMiB} MiB: ${(rawMs / 1000).toFixed(2)} s, ${raw.toFixed(2)} MB/s;`
    + ` paced transfer = ${((paced / raw) * 100).toFixed(1)} % of raw`);
  fs.rmSync(file);

  if (memoryMiB > 0) {
    const big = path.join(a.home, `bench-${memoryMiB}.bin`);
    writeRandomFile(big, memoryMiB);
    const stop = memorySampler(b.child.pid);
    const bigMs = await timeTransfer(a, b, big, 1800000);
    await new Promise((r) => setTimeout(r, 1000));
    const { peakTreeRss, peakSingle } = stop();
    const ok = await b.evaluate(`(() => { const item = Array.from(document.querySelectorAll('#chat-history .file-message.received')).pop();
      return item.querySelector('.file-name').textContent + ' ' + item.querySelector('.file-size').textContent
        + ' ' + item.querySelector('.action-area').textContent.trim(); })()`);
    console.log(`receive ${memoryMiB} MiB: ${(bigMs / 1000).toFixed(1)} s, ${mbps(memoryMiB * MIB, bigMs).toFixed(2)} MB/s; item: ${ok}`);
    console.log(`receiving host peak RSS: process tree ${(peakTreeRss / MIB).toFixed(0)} MiB (sampled every 200 ms),`
      + ` largest single process ${(peakSingle / MIB).toFixed(0)} MiB (VmHWM)`);
    fs.rmSync(big);
  }
} finally {
  await a.close();
  await b.close();
  await signal?.close();
}
