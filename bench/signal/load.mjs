// Drives dropwave-signal and the socket.io reference in one run and prints the figures as Markdown.
//   paired sessions: the stock client, default options (polling, then the upgrade), as pages connect;
//   idle connections: raw Engine.IO over WebSocket (connect, "40", answer pings), from 127.0.0.x sources.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import crypto from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cpuSeconds, runSessions, session } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const buildDir = process.env.DROPWAVE_BUILD_DIR || path.join(repo, 'build');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const SESSIONS = arg('sessions', 400);
const CONCURRENCY = arg('concurrency', 8);
const SAMPLE = arg('sample', 10000);        // idle connections for the memory figure
// Idle connections to reach: 50,000, unless the descriptor limit (ours and the servers') is lower.
const NOFILE = Number(/Max open files\s+(\d+)/.exec(fs.readFileSync('/proc/self/limits', 'utf8'))?.[1] ?? 1e9);
const WANTED = arg('target', 50000);
const TARGET = Math.min(WANTED, NOFILE - 200);
const SOURCES = arg('sources', 8);          // 127.0.0.2 .. : ephemeral ports per source address
const RAMP_SECONDS = arg('ramp-seconds', 240);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PAGE = 4096;
const TICK = 100;  // USER_HZ on Linux

function procStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { cpu: cpuSeconds(pid), user: Number(fields[11]) / TICK, ticks: (Number(fields[11]) + Number(fields[12])) / TICK, rss: Number(fields[21]) * PAGE };
}

async function start(name, argv) {
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.setEncoding('utf8');
  const port = await new Promise((resolve, reject) => {
    proc.stderr.on('data', (c) => {
      log += c;
      if (log.length > 4096) log = log.slice(-4096);
      const m = /listening on \S+:(\d+)/.exec(log);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', (code) => reject(new Error(`${name} exited ${code}: ${log}`)));
  });
  return { name, proc, port, url: `http://127.0.0.1:${port}` };
}

function stop(server) {
  return new Promise((resolve) => {
    if (server.proc.exitCode !== null) return resolve();
    server.proc.on('exit', resolve);
    server.proc.kill('SIGTERM');
    setTimeout(() => server.proc.kill('SIGKILL'), 5000).unref();
  });
}

async function sessions(server) {
  for (let i = 0; i < 20; i++) await session(server.url);  // warm up (JIT, allocator)
  await sleep(500);
  const before = procStat(server.proc.pid);
  const { done, failed, seconds } = await runSessions(SESSIONS, CONCURRENCY, () => session(server.url));
  await sleep(300);  // let the server finish closing them
  const after = procStat(server.proc.pid);
  return { done, failed, seconds, perSessionMs: ((after.cpu - before.cpu) * 1000) / done,
    userShare: (after.user - before.user) / (after.ticks - before.ticks), perSecond: done / seconds };
}

// A raw Engine.IO WebSocket client: tiny, so that the generator is not what runs out.
function idleConnection(port, source) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host: '127.0.0.1', localAddress: source });
    let buf = Buffer.alloc(0);
    let upgraded = false;
    let settled = false;
    const settle = (ok) => { if (!settled) { settled = true; resolve(ok ? sock : null); } };
    const send = (text) => {
      const payload = Buffer.from(text);
      const mask = crypto.randomBytes(4);
      const head = Buffer.from([0x81, 0x80 | payload.length]);
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      sock.write(Buffer.concat([head, mask, payload]));
    };
    sock.setTimeout(30000, () => { sock.destroy(); settle(false); });
    sock.on('connect', () => {
      sock.write(`GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buf.subarray(0, 12).toString().includes('101')) { sock.destroy(); return settle(false); }
        upgraded = true;
        buf = buf.subarray(end + 4);
      }
      while (buf.length >= 2) {
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
        if (buf.length < off + len) return;
        const text = buf.subarray(off, off + len).toString();
        buf = buf.subarray(off + len);
        if (text[0] === '0') send('40');
        else if (text === '2') send('3');
        else if (text.startsWith('40')) { sock.setTimeout(0); settle(true); }
      }
    });
    sock.on('error', () => settle(false));
    sock.on('close', () => settle(false));
  });
}

async function idle(server) {
  await sleep(1000);
  const base = procStat(server.proc.pid).rss;
  const sockets = [];
  let failures = 0;
  let sample = null;
  const deadline = Date.now() + RAMP_SECONDS * 1000;
  const batch = 256;
  while (sockets.length < TARGET && Date.now() < deadline && failures < 200) {
    const n = Math.min(batch, TARGET - sockets.length);
    const opened = await Promise.all(Array.from({ length: n }, (_, i) =>
      idleConnection(server.port, `127.0.0.${2 + ((sockets.length + i) % SOURCES)}`)));
    for (const s of opened) if (s) sockets.push(s); else failures++;
    if (!sample && sockets.length >= SAMPLE) {
      await sleep(2000);
      sample = { count: sockets.length, rss: procStat(server.proc.pid).rss };
    }
  }
  await sleep(2000);
  const top = { count: sockets.length, rss: procStat(server.proc.pid).rss };
  const alive = sockets.filter((s) => !s.destroyed).length;
  for (const s of sockets) s.destroy();
  await sleep(1000);
  return {
    base,
    perConnAtSample: sample ? (sample.rss - base) / sample.count : NaN,
    sampleCount: sample?.count ?? 0,
    perConnAtTop: (top.rss - base) / top.count,
    reached: top.count,
    alive,
    failures,
    rssTop: top.rss,
  };
}

const kb = (b) => (b / 1024).toFixed(2);
const mb = (b) => (b / 1048576).toFixed(1);

const ours = () => start('dropwave-signal', [path.join(buildDir, 'signal', 'dropwave-signal'), '--quiet', '--bind', '0.0.0.0',
  '--port', '0', '--max-connections-per-address', '1000000', '--max-connections', '1000000', '--max-packets-per-second', '100000']);
const reference = () => start('socket.io 4.8.1', [process.execPath, path.join(here, 'reference-server.mjs'), '0']);

const ROUNDS = arg('rounds', 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const skipIdle = process.argv.includes('--skip-idle');

// Idle connections first, each server fresh and alone.
const results = { ours: {}, ref: {} };
for (const [key, make] of [['ours', ours], ['ref', reference]]) {
  const s = await make();
  results[key].name = s.name;
  process.stderr.write(`${s.name}: idle connections...\n`);
  results[key].idle = skipIdle ? {} : await idle(s);
  await stop(s);
}
// Paired sessions: both servers up, rounds alternating between them, so that load from elsewhere
// on the machine falls on both alike; each figure is the median of its rounds.
{
  const servers = { ours: await ours(), ref: await reference() };
  const rounds = { ours: [], ref: [] };
  for (let i = 0; i < ROUNDS; i++) {
    for (const key of ['ours', 'ref']) {
      process.stderr.write(`${servers[key].name}: paired sessions, round ${i + 1}...\n`);
      rounds[key].push(await sessions(servers[key]));
    }
  }
  for (const key of ['ours', 'ref']) {
    await stop(servers[key]);
    const r = rounds[key];
    results[key].sessions = {
      perSessionMs: median(r.map((x) => x.perSessionMs)),
      perSecond: median(r.map((x) => x.perSecond)),
      failed: r.reduce((n, x) => n + x.failed, 0),
      rounds: r,
    };
  }
}
for (const key of ['ours', 'ref']) process.stderr.write(JSON.stringify(results[key]) + '\n');

const o = results.ours;
const r = results.ref;
const lines = [
  `| figure | dropwave-signal | socket.io 4.8.1 reference | ratio (ours / reference) |`,
  `|---|---|---|---|`,
  `| RSS per idle WebSocket connection, first ${o.idle.sampleCount} / ${r.idle.sampleCount} | ${kb(o.idle.perConnAtSample)} KiB | ${kb(r.idle.perConnAtSample)} KiB | ${(o.idle.perConnAtSample / r.idle.perConnAtSample).toFixed(3)} |`,
  `| RSS per idle WebSocket connection, at the most reached | ${kb(o.idle.perConnAtTop)} KiB | ${kb(r.idle.perConnAtTop)} KiB | ${(o.idle.perConnAtTop / r.idle.perConnAtTop).toFixed(3)} |`,
  `| most concurrent idle connections reached (asked ${WANTED}, descriptor limit ${NOFILE}, so at most ${TARGET}) | ${o.idle.reached} (${o.idle.alive} alive at the end, RSS ${mb(o.idle.rssTop)} MiB) | ${r.idle.reached} (${r.idle.alive} alive, RSS ${mb(r.idle.rssTop)} MiB) | |`,
  `| server CPU time per paired session (median of ${ROUNDS} rounds) | ${o.sessions.perSessionMs.toFixed(3)} ms | ${r.sessions.perSessionMs.toFixed(3)} ms | ${(o.sessions.perSessionMs / r.sessions.perSessionMs).toFixed(3)} |`,
  `| paired sessions per second (${SESSIONS} sessions a round, ${CONCURRENCY} at a time) | ${o.sessions.perSecond.toFixed(1)} | ${r.sessions.perSecond.toFixed(1)} | ${(o.sessions.perSecond / r.sessions.perSecond).toFixed(2)} |`,
  `| failed sessions / failed idle connects | ${o.sessions.failed} / ${o.idle.failures} | ${r.sessions.failed} / ${r.idle.failures} | |`,
];
console.log(lines.join('\n'));
