// Real processes for a signaling cluster: redis-server, dropwave-signal nodes and HAProxy from the
// sample configuration. Used by the cluster tests and the benchmark.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from './helpers.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const sampleHaproxyConfig = path.join(repo, 'packaging', 'haproxy', 'dropwave-signal.cfg');

export async function waitFor(what, check, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// One command on a fresh connection: the reply's first line (enough for PING, INFO is read whole).
export function redisCommand(port, ...args) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let data = '';
    sock.setEncoding('utf8');
    sock.on('connect', () => sock.write(`*${args.length}\r\n${args.map((a) => `$${Buffer.byteLength(a)}\r\n${a}\r\n`).join('')}`));
    sock.on('data', (d) => {
      data += d;
      const bulk = /^\$(\d+)\r\n/.exec(data);
      if (!bulk && data.includes('\r\n')) {
        sock.end();
        resolve(data.split('\r\n')[0]);
      } else if (bulk && Buffer.byteLength(data) >= bulk[0].length + Number(bulk[1]) + 2) {
        sock.end();
        resolve(data.slice(bulk[0].length, bulk[0].length + Number(bulk[1])));
      }
    });
    sock.on('error', reject);
  });
}

// redis-server on a free port in a temporary directory, nothing persisted. start() again after
// stop() brings it back on the same port, empty.
export async function startRedis() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-redis-'));
  const port = await freePort();
  const redis = {
    port,
    url: `redis://127.0.0.1:${port}/0`,
    proc: null,
    async start() {
      redis.proc = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
        '--dir', dir, '--protected-mode', 'yes'], { stdio: 'ignore' });
      await waitFor('redis-server to answer', () => redisCommand(port, 'PING').then((r) => r === '+PONG', () => false));
    },
    async stop(signal = 'SIGTERM') {
      if (!redis.proc || redis.proc.exitCode !== null) return;
      const exited = once(redis.proc, 'exit');
      redis.proc.kill(signal);
      await exited;
    },
    async remove() {
      await redis.stop('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  await redis.start();
  return redis;
}

// A node on the store; resolves once it has joined (its log says so).
// The balancer runs on loopback: its X-Forwarded-For names the client.
export async function startNode(redisUrl, args = [], env = {}) {
  const node = await startServer(['--mode', 'public', '--redis', redisUrl, '--trusted-proxy', '127.0.0.1', ...args], { env });
  node.id = (await waitFor('the node to reach redis', () => /redis \S+ connected; node (\S+)/.exec(node.log())))[1];
  return node;
}

// HAProxy with the sample configuration, its frontend and servers moved to the given ports.
export async function startHaproxy(nodePorts) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-haproxy-'));
  const port = await freePort();
  let config = fs.readFileSync(sampleHaproxyConfig, 'utf8')
    .replace(/^(\s*)bind .*$/m, `$1bind 127.0.0.1:${port}`)
    .replace(/^\s*server .*\n/gm, '');
  config += nodePorts.map((p, i) => `    server node${i + 1} 127.0.0.1:${p} check inter 500 fall 2 rise 1\n`).join('');
  const file = path.join(dir, 'haproxy.cfg');
  fs.writeFileSync(file, `global\n    maxconn 4000\n\n${config}`);
  const proc = spawn('haproxy', ['-db', '-f', file], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { log += d; });
  await waitFor('haproxy to listen', () => new Promise((resolve) => {
    if (proc.exitCode !== null) throw new Error(`haproxy exited: ${log}`);
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }));
  return {
    port,
    pid: proc.pid,
    url: `http://127.0.0.1:${port}`,
    config,
    log: () => log,
    async stop() {
      if (proc.exitCode === null) {
        const exited = once(proc, 'exit');
        proc.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// An agent whose connections come from the given loopback address.
export const agentFrom = (localAddress) => new http.Agent({ localAddress, keepAlive: false });

// Which node the balancer sends a source address to, from the header the sample config adds.
export function servedBy(url, agent) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${url}/socket.io/?EIO=4&transport=polling`, { agent }, (res) => {
      res.resume();
      resolve(res.headers['x-dropwave-node']);
    });
    req.on('error', reject);
  });
}

// Source addresses 127.0.0.2.. grouped by the node they reach: { node1: ['127.0.0.5', ...], ... }.
export async function sourcesByNode(url, wanted, tries = 40) {
  const by = {};
  for (let i = 2; i < 2 + tries; i++) {
    const address = `127.0.0.${i}`;
    const node = await servedBy(url, agentFrom(address));
    (by[node] ||= []).push(address);
    if (Object.keys(by).length >= wanted && Object.values(by).every((a) => a.length >= 2)) break;
  }
  return by;
}
