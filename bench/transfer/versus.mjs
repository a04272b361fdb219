// The direct path between two real host windows beside nc (file to file), scp and
// ssh 'cat > file' (both with aes128-gcm@openssh.com), in one run on one file, on loopback
// and between two network namespaces on a veth: unshaped, then shaped with tbf (see
// README.md, "Direct path against nc, scp and ssh"). Rounds interleave the four ways, and
// every figure carries the load average taken just before it. Run as root under a display.
//
//   node bench/transfer/versus.mjs [--gib 2] [--rounds 2] [--links loopback,veth,10gbit,1gbit]
//                                  [--memory-gib 10] [--detail]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitFor } from '../../tests/lib/host.mjs';
import { chooseByDialog, choiceList, pairedDirectHosts, pairOnLan, stagingRoot } from '../../tests/lib/direct.mjs';
import { hostWindowIn, stopChild } from '../../tests/lib/display.mjs';
import { canUseNamespaces, createLan, destroyLan } from '../../tests/lib/netns.mjs';
import { startSignal } from '../../tests/page/harness.mjs';
import { processTree, treeRss } from './process-memory.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const GIB = 1024 * 1024 * 1024;
const gib = Number(arg('gib', 2));
const rounds = Number(arg('rounds', 2));
const links = arg('links', 'loopback,veth,10gbit,1gbit').split(',');
const memoryGiB = Number(arg('memory-gib', 10));
const bytes = gib * GIB;
const CIPHER = 'aes128-gcm@openssh.com';
const SHAPES = { '10gbit': ['rate', '10gbit', 'burst', '4mb', 'latency', '20ms'],
  '1gbit': ['rate', '1gbit', 'burst', '256kb', 'latency', '20ms'] };
const line = (text) => console.log(text);
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');
const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

const work = fs.mkdtempSync('/tmp/dropwave-versus-');
const src = path.join(work, 'src.bin');
const dst = path.join(work, 'dst.bin');

// CPU seconds (user + system) of a process, with (`reaped`) its children it has waited for.
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
function cpuOf(pid, reaped = false) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    const own = Number(f[11]) + Number(f[12]);
    return (reaped ? own + Number(f[13]) + Number(f[14]) : own) / TICK;
  } catch { return 0; }
}
const treeCpu = (pid) => processTree(pid).reduce((sum, p) => sum + cpuOf(p), 0);
// The same by process: the host and each web engine helper (by its --type).
function cpuByProcess(pid) {
  const by = {};
  for (const p of processTree(pid)) {
    let name = 'host';
    try {
      const type = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').match(/--type=([a-z-]+)/);
      if (type) name = type[1];
    } catch { continue; }
    by[name] = (by[name] || 0) + cpuOf(p);
  }
  return by;
}
const detail = process.argv.includes('--detail');
// CPU seconds of each thread of one process, by thread name.
function cpuByThread(pid) {
  const by = {};
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
      by[name] = (by[name] || 0) + cpuOf(`${pid}/task/${t}`);
    } catch { /* gone */ }
  }
  return by;
}
const busiest = (after, before) => Object.entries(after).map(([k, v]) => [k, v - (before[k] || 0)])
  .sort((x, y) => y[1] - x[1]).slice(0, 6).map(([k, v]) => `${k} ${(v / gib).toFixed(2)}`).join(', ');
const split = (after, before) => Object.entries(after)
  .map(([k, v]) => `${k} ${((v - (before[k] || 0)) / gib).toFixed(2)}`).join(', ');

// `bash -c 'time CMD'` as a child; resolves to its CPU seconds (user + system, children included).
function timedChild(argv, { wrap = [] } = {}) {
  const child = spawn(...wrapped(wrap, ['bash', '-c', 'TIMEFORMAT="%U %S"; time "$@"', 'timed', ...argv]),
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve, reject) => child.on('exit', (code) => {
    if (code !== 0) return reject(new Error(`${argv[0]} failed (${code}): ${err.slice(-400)}`));
    const cpu = err.trim().split('\n').pop().split(' ').reduce((s, x) => s + Number(x), 0);
    return resolve(cpu);
  }));
  return { child, done };
}
const wrapped = (ns, argv) => (ns.length ? ['ip', ['netns', 'exec', ...ns, ...argv]] : [argv[0], argv.slice(1)]);

// One place to measure in: where each side runs and how the sender reaches the receiver.
// `sender` / `receiver`: namespace names ([] for this one), `to`: the receiver's address.

// An sshd of our own for the receiving side: throwaway host and client keys, one port.
async function startSshd(place) {
  const dir = fs.mkdtempSync(path.join(work, 'ssh-'));
  fs.mkdirSync('/run/sshd', { recursive: true });
  for (const k of ['host', 'client']) {
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, k)]);
  }
  fs.copyFileSync(path.join(dir, 'client.pub'), path.join(dir, 'authorized_keys'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'sshd_config'), [
    `Port ${port}`, `ListenAddress ${place.to}`, `HostKey ${dir}/host`, `PidFile ${dir}/sshd.pid`,
    `AuthorizedKeysFile ${dir}/authorized_keys`, 'PermitRootLogin prohibit-password', 'PasswordAuthentication no',
    'KbdInteractiveAuthentication no', 'UsePAM no', 'StrictModes no', `Ciphers ${CIPHER}`,
    'Subsystem sftp internal-sftp', '',
  ].join('\n'));
  const child = spawn(...wrapped(place.receiver, ['/usr/sbin/sshd', '-D', '-e', '-f', path.join(dir, 'sshd_config')]),
    { stdio: 'ignore' });
  const opts = ['-q', '-i', path.join(dir, 'client'), '-o', 'StrictHostKeyChecking=no', '-o',
    'UserKnownHostsFile=/dev/null', '-o', 'BatchMode=yes', '-c', CIPHER];
  return { child, port, opts, dir };
}

// The process that serves a connection has gone once sshd has no child left.
const sshdChildren = (pid) => processTree(pid).length - 1;

async function listening(place, port) {
  await waitFor(() => {
    const out = spawnSync(...wrapped(place.receiver, ['ss', '-Hltn', `sport = :${port}`]), { encoding: 'utf8' });
    return out.stdout.trim().length > 0;
  }, { timeout: 10000, interval: 20, what: `a listener on ${port}` });
}

async function viaSsh(place, sshd, how) {
  const serverPid = sshd.child.pid;
  const before = cpuOf(serverPid, true);
  fs.rmSync(dst, { force: true });
  const argv = how === 'scp'
    ? ['scp', ...sshd.opts, '-P', String(sshd.port), src, `root@${place.to}:${dst}`]
    : ['sh', '-c', `ssh ${sshd.opts.join(' ')} -p ${sshd.port} root@${place.to} 'cat > ${dst}' < ${src}`];
  const start = Date.now();
  const sender = await timedChild(argv, { wrap: place.sender }).done;
  const ms = Date.now() - start;
  await waitFor(() => sshdChildren(serverPid) === 0, { timeout: 10000, interval: 20, what: 'the ssh session\'s end' });
  return { ms, sender, receiver: cpuOf(serverPid, true) - before };
}

async function viaNc(place) {
  fs.rmSync(dst, { force: true });
  const port = await freePort();
  const rx = timedChild(['sh', '-c', `exec nc -d -l ${place.to} ${port} > ${dst}`], { wrap: place.receiver });
  await listening(place, port);
  const start = Date.now();
  const sender = await timedChild(['sh', '-c', `nc -N ${place.to} ${port} < ${src}`], { wrap: place.sender }).done;
  const receiver = await rx.done;
  return { ms: Date.now() - start, sender, receiver };
}

const readyCount = "document.querySelectorAll('#chat-history .download-btn:not([disabled])').length";

// The choice to the receiver's Download button; each side's CPU is its host's process tree.
async function viaDirect(pair) {
  const { a, b } = pair;
  const before = await b.evaluate(readyCount);
  const cpuA = treeCpu(a.child.pid);
  const cpuB = treeCpu(b.child.pid);
  const byA = cpuByProcess(a.child.pid);
  const byB = cpuByProcess(b.child.pid);
  const threadsA = cpuByThread(a.child.pid);
  const threadsB = cpuByThread(b.child.pid);
  const start = Date.now();
  await chooseByDialog(a, [src]);
  await waitFor(async () => (await b.evaluate(readyCount)) > before,
    { timeout: 3600000, interval: 50, what: 'the direct transfer' });
  const ms = Date.now() - start;
  const r = { ms, sender: treeCpu(a.child.pid) - cpuA, receiver: treeCpu(b.child.pid) - cpuB };
  if (detail) {
    line(`    CPU s/GiB by process: sender ${split(cpuByProcess(a.child.pid), byA)};`
      + ` receiver ${split(cpuByProcess(b.child.pid), byB)}`);
    line(`    busiest host threads, CPU s/GiB: sender ${busiest(cpuByThread(a.child.pid), threadsA)};`
      + ` receiver ${busiest(cpuByThread(b.child.pid), threadsB)}`);
  }
  // Verified files wait in staging for Download; the bench never saves them.
  for (const f of fs.readdirSync(stagingRoot(b.home), { recursive: true })) {
    const p = path.join(stagingRoot(b.home), String(f));
    if (fs.statSync(p).isFile() && fs.statSync(p).size === bytes) fs.rmSync(p);
  }
  return r;
}

const mbps = (ms) => bytes / 1e6 / (ms / 1000);
const perGib = (cpu) => (cpu / gib).toFixed(2);

async function measure(label, place, pair, sshd, capacity) {
  const ways = {
    direct: () => viaDirect(pair),
    nc: () => viaNc(place),
    scp: () => viaSsh(place, sshd, 'scp'),
    'ssh cat': () => viaSsh(place, sshd, 'cat'),
  };
  const results = Object.fromEntries(Object.keys(ways).map((k) => [k, []]));
  for (let r = 0; r < rounds; r += 1) {
    for (const [name, run] of Object.entries(ways)) {
      spawnSync('sync');
      const l = load();
      const x = await run();
      x.load = l;
      results[name].push(x);
      line(`  ${label} round ${r + 1} ${name.padEnd(7)} ${mbps(x.ms).toFixed(0).padStart(5)} MB/s`
        + `  CPU s/GiB sender ${perGib(x.sender)} receiver ${perGib(x.receiver)}  (load ${l})`);
    }
    const d = results.direct[r];
    const ratio = (name) => (results[name][r].ms / d.ms).toFixed(2);
    line(`  ${label} round ${r + 1}: direct = ${ratio('scp')} x scp, ${ratio('nc')} x nc, ${ratio('ssh cat')} x ssh cat`
      + (capacity ? `, ${((mbps(d.ms) / capacity) * 100).toFixed(1)} % of the link` : ''));
  }
  return results;
}

async function lanPair(lan) {
  const pages = {};
  for (const h of lan.hosts) {
    const list = choiceList();
    const { host, display } = await hostWindowIn(h, { env: { DROPWAVE_TEST_FILE_CHOICE: list } });
    host.choiceList = list;
    host.display = display;
    pages[h.name] = host;
  }
  const { alpha, beta } = pages;
  await pairOnLan(alpha, beta, 'alpha');
  await sleep(3500);  // past the rendezvous
  return { a: alpha, b: beta };
}

const hosts = [];
const daemons = [];
let signal = null;
let lan = null;
try {
  execFileSync('sh', ['-c', `head -c ${bytes} /dev/urandom > ${src}`]);
  line(`file: ${gib} GiB from /dev/urandom; ${rounds} rounds; CPU s/GiB is user + system of each side`);

  if (links.includes('loopback')) {
    signal = await startSignal('public');
    const { a, b } = await pairedDirectHosts(signal.url, hosts);
    await sleep(3500);
    const place = { sender: [], receiver: [], to: '127.0.0.1' };
    const sshd = await startSshd(place);
    daemons.push(sshd.child);
    await listening(place, sshd.port);
    line('loopback, two windows:');
    await measure('loopback', place, { a, b }, sshd, 0);

    if (memoryGiB > 0) {
      const huge = path.join(work, 'memory.bin');
      execFileSync('sh', ['-c', `head -c ${memoryGiB * GIB} /dev/urandom > ${huge}`]);
      spawnSync('sync');
      await sleep(2000);
      const idle = treeRss(b.child.pid);
      let peak = idle;
      const before = await b.evaluate(readyCount);
      const l = load();
      await chooseByDialog(a, [huge]);
      await waitFor(async () => {
        peak = Math.max(peak, treeRss(b.child.pid));
        return (await b.evaluate(readyCount)) > before;
      }, { timeout: 3600000, interval: 100, what: 'the large file' });
      line(`loopback, receiving ${memoryGiB} GiB: receiving host's tree RSS idle ${(idle / 2 ** 20).toFixed(0)} MiB,`
        + ` peak ${(peak / 2 ** 20).toFixed(0)} MiB, rise ${((peak - idle) / 2 ** 20).toFixed(0)} MiB (load ${l})`);
      fs.rmSync(huge);
      for (const f of fs.readdirSync(stagingRoot(b.home), { recursive: true })) {
        const p = path.join(stagingRoot(b.home), String(f));
        if (fs.statSync(p).isFile() && fs.statSync(p).size > GIB) fs.rmSync(p);
      }
    }
    await stopChild(sshd.child);
    for (const h of hosts.splice(0)) await h.close().catch(() => {});
  }

  const veths = links.filter((l) => l !== 'loopback');
  if (veths.length && canUseNamespaces()) {
    lan = createLan(['alpha', 'beta']);
    const [alphaNs, betaNs] = lan.hosts;
    const pair = await lanPair(lan);
    hosts.push(pair.a, pair.b);
    const place = { sender: [alphaNs.ns], receiver: [betaNs.ns], to: betaNs.address };
    const sshd = await startSshd(place);
    daemons.push(sshd.child);
    await listening(place, sshd.port);
    for (const link of veths) {
      for (const h of lan.hosts) {
        const tc = ['netns', 'exec', h.ns, 'tc', 'qdisc'];
        spawnSync('ip', [...tc, 'del', 'dev', 'eth0', 'root'], { stdio: 'ignore' });
        if (SHAPES[link]) execFileSync('ip', [...tc, 'add', 'dev', 'eth0', 'root', 'tbf', ...SHAPES[link]]);
      }
      const capacity = link === '10gbit' ? 1250 : link === '1gbit' ? 125 : 0;
      line(`two namespaces, veth ${SHAPES[link] ? `shaped to ${link} (tbf)` : 'unshaped'}, LAN mode:`);
      await measure(link, place, pair, sshd, capacity);
    }
  } else if (veths.length) {
    line('namespaces: skipped (needs root and network namespaces)');
  }
} finally {
  for (const h of hosts) {
    await h.close().catch(() => {});
    if (h.display) await stopChild(h.display);
  }
  await Promise.all(daemons.map(stopChild));
  if (lan) destroyLan(lan);
  await signal?.close();
  fs.rmSync(work, { recursive: true, force: true });
}
