// Folders between two real host windows on loopback, beside one file of the same bytes in the
// same run (see README.md, "Folders").
//   node bench/transfer/folders.mjs [--small 10000] [--small-kib 4] [--large 100] [--large-mib 10]
//     [--ways fast,direct]
// Each folder is sent twice per way: as a folder and, just before, as one file of the same total
// size. "fast": dropped on the window (the DevTools protocol's drag events; a drop gets no host
// token), so both go by the fast protocol; "direct": chosen through the host's own choosers
// (files and folders get tokens), so both go by the direct path when it is up. The time runs from the choice until
// the receiving page shows Download.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchHost, pairHosts, waitFor } from '../../tests/lib/host.mjs';
import { launchDirectHost } from '../../tests/lib/direct.mjs';
import { startSignal } from '../../tests/page/harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const KIB = 1024;
const MIB = 1024 * KIB;
const sets = [
  { label: 'small', count: Number(arg('small', 10000)), size: Number(arg('small-kib', 4)) * KIB },
  { label: 'large', count: Number(arg('large', 100)), size: Number(arg('large-mib', 10)) * MIB },
].filter((s) => s.count > 0);
const ways = arg('ways', 'fast,direct').split(',');
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);
const readyCount = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";

function makeFolder(root, count, size) {
  const block = crypto.randomBytes(Math.min(size, MIB));
  for (let i = 0; i < count; i += 1) {
    const dir = path.join(root, `d${Math.floor(i / 100)}`);
    if (i % 100 === 0) fs.mkdirSync(dir, { recursive: true });
    const fd = fs.openSync(path.join(dir, `f${i}.bin`), 'w');
    block.writeUInt32BE(i, 0);
    for (let at = 0; at < size; at += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, size - at));
    fs.closeSync(fd);
  }
}

function makeFile(file, bytes) {
  const block = crypto.randomBytes(MIB);
  const fd = fs.openSync(file, 'w');
  for (let at = 0; at < bytes; at += MIB) fs.writeSync(fd, block, 0, Math.min(MIB, bytes - at));
  fs.closeSync(fd);
}

async function drop(host, target) {
  const data = { items: [], files: [target], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await host.cdp.send('Input.dispatchDragEvent', { type, x: 450, y: 420, data });
  }
}

async function byChooser(host, button, target) {
  fs.writeFileSync(host.choiceList, target);
  await host.cdp.send('Runtime.evaluate', {
    expression: `document.getElementById(${JSON.stringify(button)}).click(); true`, userGesture: true,
  });
}

// Milliseconds from the choice to the receiver's Download, and the way the item says it went.
async function timed(a, b, choose) {
  const before = await b.evaluate(readyCount);
  const start = Date.now();
  await choose();
  await waitFor(async () => (await b.evaluate(readyCount)) > before,
    { timeout: 3600000, interval: 50, what: 'the transfer' });
  const ms = Date.now() - start;
  const direct = await b.evaluate("Array.from(document.querySelectorAll('#chat-history .file-message.received')).pop().title !== ''");
  return { ms, direct };
}

const hosts = [];
let signal = null;
try {
  const [a, b] = [await launchDirectHost(), await launchHost()];
  hosts.push(a, b);
  const url = new URL(await a.evaluate('window.dropwaveHost.settings.signalingUrl'));
  signal = await startSignal('public', Number(url.port));
  await pairHosts(a, b);
  await new Promise((r) => setTimeout(r, 3500));  // past the direct path's rendezvous
  for (const set of sets) {
    const total = set.count * set.size;
    const folder = path.join(a.home, `folder-${set.label}`);
    makeFolder(folder, set.count, set.size);
    const one = path.join(a.home, `one-${set.label}.bin`);
    makeFile(one, total);
    for (const way of ways) {
      const file = way === 'fast'
        ? await timed(a, b, () => drop(a, one))
        : await timed(a, b, () => byChooser(a, 'select-file-btn', one));
      const dir = way === 'fast'
        ? await timed(a, b, () => drop(a, folder))
        : await timed(a, b, () => byChooser(a, 'select-folder-btn', folder));
      const went = (r) => (r.direct ? 'direct path' : 'fast protocol');
      console.log(`${way}, ${set.count} files of ${set.size >= MIB ? `${set.size / MIB} MiB` : `${set.size / KIB} KiB`}:`
        + ` folder ${(dir.ms / 1000).toFixed(2)} s (${went(dir)}), ${(set.count / (dir.ms / 1000)).toFixed(0)} files/s,`
        + ` ${mbps(total, dir.ms).toFixed(1)} MB/s; one file of ${(total / MIB).toFixed(0)} MiB`
        + ` ${(file.ms / 1000).toFixed(2)} s (${went(file)}), ${mbps(total, file.ms).toFixed(1)} MB/s;`
        + ` folder / file = ${(dir.ms / file.ms).toFixed(2)}`);
    }
    fs.rmSync(folder, { recursive: true, force: true });
    fs.rmSync(one, { force: true });
  }
} finally {
  for (const h of hosts) await h.close().catch(() => {});
  await signal?.close();
}
