// The direct path between two real host windows, with the machine's own limits measured in
// the same run (see README.md, "Direct path"). Run under a display, as root for the shaped link.
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chooseFiles, waitFor } from '../../tests/lib/host.mjs';
import { chooseByDialog, helloPort, item, pairedDirectHosts, pairOnLan, waitProgress } from '../../tests/lib/direct.mjs';
import { hostWindowIn, stopChild } from '../../tests/lib/display.mjs';
import { canUseNamespaces, createLan, destroyLan } from '../../tests/lib/netns.mjs';
import { startSignal } from '../../tests/page/harness.mjs';
import { treeRss } from './process-memory.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const MIB = 1024 * 1024;
const GIB = 1024 * MIB;
const loopGiB = Number(arg('gib', 2));
const fastMiB = Number(arg('fast-mib', 256));
const memoryGiB = Number(arg('memory-gib', 10));
const resumeGiB = Number(arg('resume-gib', 2));
const shapedMiB = Number(arg('shaped-mib', 1024));
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);
const line = (text) => console.log(text);

function writeRandomFile(file, bytes) {
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(MIB);
  for (let i = 0; i * MIB < bytes; i += 1) {
    block.writeUInt32BE(i, 0);
    fs.writeSync(fd, block, 0, Math.min(MIB, bytes - i * MIB));
  }
  fs.closeSync(fd);
}

// Written-back pages of earlier steps must not be flushed while a later step is timed.
const settle = () => spawnSync('sync');

// Wall milliseconds of a command; its CPU seconds (user + system) are printed beside them.
function timed(cmd, args) {
  const start = Date.now();
  const r = spawnSync('bash', ['-c', 'TIMEFORMAT="%U %S"; time "$@" > /dev/null', 'timed', cmd, ...args],
    { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr}`);
  const ms = Date.now() - start;
  const cpu = r.stderr.trim().split('\n').pop().split(' ').reduce((sum, x) => sum + Number(x), 0);
  line(`  ${cmd}: ${(ms / 1000).toFixed(2)} s, ${cpu.toFixed(2)} CPU s`);
  return ms;
}

const readyCount = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";

// Time from the choice to the receiver's Download button.
async function timeTransfer(sender, receiver, file, { direct = true, onTick = null } = {}) {
  const before = await receiver.evaluate(readyCount);
  settle();
  const start = Date.now();
  if (direct) await chooseByDialog(sender, [file]);
  else await chooseFiles(sender, [file]);
  await waitFor(async () => {
    if (onTick) onTick();
    return (await receiver.evaluate(readyCount)) > before;
  }, { timeout: 3600000, interval: 100, what: path.basename(file) });
  const ms = Date.now() - start;
  const title = await receiver.evaluate(`(${item('received', path.basename(file))}).title`);
  if (direct !== (title !== '')) throw new Error(`${path.basename(file)} did not go the way it was meant to`);
  return ms;
}

const stats = (host) => host.evaluate("window.dropwaveHost.invoke('direct_stats', {})");

const hosts = [];
let signal = null;
let lan = null;
const displays = [];
try {
  signal = await startSignal('public');
  const { a, b } = await pairedDirectHosts(signal.url, hosts);

  // Loopback: the machine's own limits, then the direct path and the fast protocol.
  const big = path.join(a.home, `direct-${loopGiB}g.bin`);
  writeRandomFile(big, loopGiB * GIB);
  settle();
  const shaMs = timed('sha256sum', [big]);
  const cpMs = timed('cp', [big, path.join(a.home, 'copy.bin')]);
  fs.rmSync(path.join(a.home, 'copy.bin'));
  settle();
  const sha = mbps(loopGiB * GIB, shaMs);
  const cp = mbps(loopGiB * GIB, cpMs);
  const directMs = await timeTransfer(a, b, big);
  const direct = mbps(loopGiB * GIB, directMs);
  const fastFile = path.join(a.home, `fast-${fastMiB}m.bin`);
  writeRandomFile(fastFile, fastMiB * MIB);
  const fast = mbps(fastMiB * MIB, await timeTransfer(a, b, fastFile, { direct: false }));
  const limit = Math.min(sha, cp);
  line(`machine: sha256sum ${sha.toFixed(0)} MB/s, cp ${cp.toFixed(0)} MB/s (${loopGiB} GiB)`);
  line(`direct path, loopback, ${loopGiB} GiB: ${(directMs / 1000).toFixed(2)} s, ${direct.toFixed(0)} MB/s`
    + ` = ${(direct / fast).toFixed(1)} x the fast protocol (${fast.toFixed(2)} MB/s, ${fastMiB} MiB)`
    + ` = ${((direct / limit) * 100).toFixed(0)} % of the slower of sha256sum and cp`);

  // Resume: the connection cut at 90 %; what was sent in all against the file's size.
  const cut = path.join(a.home, `resume-${resumeGiB}g.bin`);
  writeRandomFile(cut, resumeGiB * GIB);
  const sentBefore = (await stats(a)).payloadSent;
  const ports = [await helloPort(a), await helloPort(b)];
  const readyBefore = await b.evaluate(readyCount);
  await chooseByDialog(a, [cut]);
  await waitProgress(b, 'received', path.basename(cut), 90);
  const filter = ports.map((p) => `sport = :${p} or dport = :${p}`).join(' or ');
  execFileSync('ss', ['-K', 'state', 'established', `( ${filter} )`], { stdio: 'ignore' });
  await waitFor(async () => (await b.evaluate(readyCount)) > readyBefore, { timeout: 600000, what: 'the resumed file' });
  const after = await stats(a);
  const moved = after.payloadSent - sentBefore;
  line(`resume after a cut at 90 % of ${resumeGiB} GiB: ${(moved / MIB).toFixed(0)} MiB sent in all`
    + ` = ${((moved / (resumeGiB * GIB)) * 100).toFixed(1)} % of the file (${after.connections} connections on the link)`);
  fs.rmSync(cut);

  // Memory: the receiving host's process tree while 10 GiB arrive.
  const huge = path.join(a.home, `memory-${memoryGiB}g.bin`);
  writeRandomFile(huge, memoryGiB * GIB);
  await new Promise((r) => setTimeout(r, 2000));
  const idle = treeRss(b.child.pid);
  let peak = idle;
  const memMs = await timeTransfer(a, b, huge, { onTick: () => { peak = Math.max(peak, treeRss(b.child.pid)); } });
  line(`receiving ${memoryGiB} GiB directly (${mbps(memoryGiB * GIB, memMs).toFixed(0)} MB/s): idle RSS`
    + ` ${(idle / MIB).toFixed(0)} MiB, peak ${(peak / MIB).toFixed(0)} MiB, rise ${((peak - idle) / MIB).toFixed(0)} MiB`);
  fs.rmSync(huge);
  fs.rmSync(big);

  // Two namespaces on a LAN whose links are shaped to 1 Gbit/s, in LAN mode.
  if (shapedMiB > 0 && canUseNamespaces()) {
    lan = createLan(['alpha', 'beta']);
    const pages = {};
    for (const h of lan.hosts) {
      const list = path.join(fs.mkdtempSync('/tmp/dropwave-choice-'), 'chosen');
      const { host, display } = await hostWindowIn(h, { env: { DROPWAVE_TEST_FILE_CHOICE: list } });
      host.choiceList = list;
      displays.push(display);
      hosts.push(host);
      pages[h.name] = host;
      // Both directions of every link, in both host namespaces.
      execFileSync('ip', ['netns', 'exec', h.ns, 'tc', 'qdisc', 'add', 'dev', 'eth0', 'root', 'tbf',
        'rate', '1gbit', 'burst', '256kb', 'latency', '20ms']);
    }
    const { alpha, beta } = pages;
    await pairOnLan(alpha, beta, 'alpha');
    const file = path.join(alpha.home, `shaped-${shapedMiB}m.bin`);
    writeRandomFile(file, shapedMiB * MIB);
    await new Promise((r) => setTimeout(r, 3500));  // past the rendezvous
    const shapedMs = await timeTransfer(alpha, beta, file);
    const shaped = mbps(shapedMiB * MIB, shapedMs);
    line(`direct path, LAN mode, veth shaped to 1 Gbit/s (tbf), ${shapedMiB} MiB: ${shaped.toFixed(1)} MB/s`
      + ` = ${((shaped / 125) * 100).toFixed(1)} % of 1 Gbit/s`);
  } else if (shapedMiB > 0) {
    line('shaped link: skipped (needs root and network namespaces)');
  }
} finally {
  for (const h of hosts) await h.close().catch(() => {});
  await Promise.all(displays.map(stopChild));
  if (lan) destroyLan(lan);
  await signal?.close();
}
