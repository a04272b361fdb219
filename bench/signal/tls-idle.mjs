// Memory of idle WebSocket connections to dropwave-signal, plain (ws://) against TLS (wss://),
// in one run: N Engine.IO clients (the `ws` package: handshake, "40", pongs), RSS before and after.
//   node bench/signal/tls-idle.mjs [N]      (default 2000; DROPWAVE_BUILD_DIR as for the tests)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = path.join(process.env.DROPWAVE_BUILD_DIR || path.join(repo, 'build'), 'signal', 'dropwave-signal');
const count = Number(process.argv[2] || 2000);
const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const settle = () => new Promise((r) => setTimeout(r, 1500));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-tls-bench-'));
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-keyout', 'key.pem', '-out', 'cert.pem', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
{ cwd: dir, stdio: 'ignore' });
const ca = fs.readFileSync(path.join(dir, 'cert.pem'));

async function measure(tls) {
  const args = ['--quiet', '--port', '0', '--max-connections-per-address', '1000000', '--ping-interval', '600000'];
  if (tls) args.push('--tls-cert', path.join(dir, 'cert.pem'), '--tls-key', path.join(dir, 'key.pem'));
  // --quiet hides the port: take one from the OS first.
  const port = await new Promise((resolve) => {
    import('node:net').then(({ createServer }) => {
      const s = createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
  });
  args[2] = String(port);
  const proc = spawn(binary, args, { stdio: 'ignore' });
  const url = `${tls ? 'wss' : 'ws'}://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`;
  const open = () => new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { ca, perMessageDeflate: false });
    ws.on('message', (data) => {
      const text = data.toString();
      if (text[0] === '0') ws.send('40');
      else if (text === '2') ws.send('3');
      else if (text.startsWith('40')) resolve(ws);
    });
    ws.on('error', reject);
  });
  for (let i = 0; i < 50; i++) {
    try { (await open()).terminate(); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  await settle();
  const before = rss(proc.pid);
  const sockets = [];
  while (sockets.length < count) sockets.push(...await Promise.all(Array.from({ length: 100 }, open)));
  await settle();
  const after = rss(proc.pid);
  for (const ws of sockets) ws.terminate();
  proc.kill('SIGTERM');
  return (after - before) / sockets.length;
}

const plain = await measure(false);
const secure = await measure(true);
fs.rmSync(dir, { recursive: true, force: true });
console.log(`| idle WebSocket connections | RSS per connection |\n|---|---|`);
console.log(`| ${count} plain (ws) | ${(plain / 1024).toFixed(2)} KiB |`);
console.log(`| ${count} TLS (wss, ECDSA P-256) | ${(secure / 1024).toFixed(2)} KiB |`);
