// Shared by the signaling server tests: start dropwave-signal, connect the stock client, wait for events.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once as onceEvent } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.DROPWAVE_BUILD_DIR || path.join(repo, 'build');
// DROPWAVE_SIGNAL_BINARY: another build of the server, such as a sanitizer's.
export const serverBinary = process.env.DROPWAVE_SIGNAL_BINARY || path.join(buildDir, 'signal', 'dropwave-signal');
// DROPWAVE_SIGNAL_WINE=1: that build is a Windows program under Wine, where only SIGINT (as Ctrl+C)
// reaches the program; SIGTERM and SIGHUP end the process at once.
export const underWine = process.env.DROPWAVE_SIGNAL_WINE === '1';
const stopSignal = underWine ? 'SIGINT' : 'SIGTERM';

// Starts the server on a free port; resolves once it listens. `wrap` runs it inside e.g. `ip netns exec`.
export async function startServer(args = [], { bind = '127.0.0.1', wrap = [], env = {} } = {}) {
  const argv = [...wrap, serverBinary, '--bind', bind, '--port', '0', ...args];
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } });
  let log = '';
  proc.stderr.setEncoding('utf8');
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${log}`)), 5000);
    proc.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /listening on \S+:(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.on('exit', (code) => reject(new Error(`server exited with ${code}: ${log}`)));
  });
  const host = bind === '0.0.0.0' ? '127.0.0.1' : bind;
  let forced = false;
  return {
    port,
    proc,
    url: `http://${host}:${port}`,
    log: () => log,
    // The exit status once the process has ended (null: ended by a signal).
    async exited() {
      const ended = () => proc.exitCode !== null || proc.signalCode !== null;
      if (!ended()) await onceEvent(proc, 'exit');
      if (proc.exitCode !== null || !underWine || forced) return proc.exitCode;
      // Wine may end an exiting program's last threads with a signal, losing a status of 0 that its
      // clean stop had reached; the stop's last log line tells (stderr ends just after the exit).
      if (proc.stderr.readable) await Promise.race([onceEvent(proc.stderr, 'end'), sleep(2000)]);
      return / stopped\n$/.test(log) ? 0 : null;
    },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return this.exited();
      proc.kill(stopSignal);
      const timer = setTimeout(() => { forced = true; proc.kill('SIGKILL'); }, 5000);
      const code = await this.exited();
      clearTimeout(timer);
      return code;
    },
  };
}

const clients = new Set();

// The stock client with the page's options: 3 s timeout, no reconnection. `extra`: more client options
// (a CA to trust, extra headers).
export function client(url, transports, extra = {}) {
  const socket = io(url, { timeout: 3000, reconnection: false, forceNew: true, ...(transports ? { transports } : {}), ...extra });
  clients.add(socket);
  return socket;
}

export function closeClients() {
  for (const s of clients) s.disconnect();
  clients.clear();
}

// Resolves with the event's arguments; rejects after ms.
export function next(socket, event, ms = 3000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.off(event, handler);
      reject(new Error(`no "${event}" within ${ms} ms`));
    }, ms);
    function handler(...args) {
      clearTimeout(timer);
      resolve(args);
    }
    socket.once(event, handler);
  });
}

// Resolves true if the event does not come within ms.
export function silent(socket, event, ms = 300) {
  return new Promise((resolve) => {
    const handler = () => resolve(false);
    socket.once(event, handler);
    setTimeout(() => {
      socket.off(event, handler);
      resolve(true);
    }, ms);
  });
}

export async function connected(socket) {
  if (socket.connected) return socket;
  await next(socket, 'connect');
  return socket;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A WebSocket spoken by hand, for frames the ws package will not send (bad UTF-8, odd close frames).
// Frames from the server come out in order through next(); next() gives null once the socket closed.
export async function rawWebSocket(base, query = 'EIO=4&transport=websocket') {
  const { port, hostname } = new URL(base);
  const sock = net.connect(Number(port), hostname);
  await onceEvent(sock, 'connect');
  const key = crypto.randomBytes(16).toString('base64');
  sock.write(`GET /socket.io/?${query} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  let buf = Buffer.alloc(0);
  let status = null;
  let ended = false;
  const frames = [];
  let wake = () => {};
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (status === null) {
      const i = buf.indexOf('\r\n\r\n');
      if (i < 0) return;
      status = buf.subarray(0, i).toString();
      buf = buf.subarray(i + 4);
      wake();
    }
    while (buf.length >= 2) {
      let len = buf[1] & 0x7f;
      let pos = 2;
      if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); pos = 4; }
      if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); pos = 10; }
      if (buf.length < pos + len) break;
      frames.push({ opcode: buf[0] & 0x0f, payload: Buffer.from(buf.subarray(pos, pos + len)) });
      buf = buf.subarray(pos + len);
    }
    wake();
  });
  sock.on('error', () => {});
  sock.on('close', () => { ended = true; wake(); });
  const ws = {
    // The status line and headers of the server's answer to the upgrade request.
    async response(ms = 3000) {
      const deadline = Date.now() + ms;
      while (status === null && !ended && Date.now() < deadline) await new Promise((r) => { wake = r; setTimeout(r, 20); });
      return status;
    },
    send(opcode, payload = Buffer.alloc(0), fin = true) {
      const data = Buffer.from(payload);
      const mask = crypto.randomBytes(4);
      const head = data.length < 126 ? Buffer.from([0, 0x80 | data.length])
        : Buffer.concat([Buffer.from([0, 0x80 | 126]), Buffer.from([data.length >> 8, data.length & 0xff])]);
      head[0] = (fin ? 0x80 : 0) | opcode;
      const body = Buffer.from(data.map((b, i) => b ^ mask[i & 3]));
      sock.write(Buffer.concat([head, mask, body]));
    },
    text(s) { ws.send(1, Buffer.from(s)); },
    // The next frame, or null once the connection is closed with nothing left to read.
    async next(ms = 3000) {
      const deadline = Date.now() + ms;
      while (!frames.length && !ended) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no frame within ${ms} ms`);
        await new Promise((r) => { wake = r; setTimeout(r, left); });
      }
      return frames.length ? frames.shift() : null;
    },
    destroy() { sock.destroy(); },
  };
  return ws;
}

// The close code of a close frame's payload.
export const closeCode = (frame) => (frame && frame.opcode === 8 && frame.payload.length >= 2 ? frame.payload.readUInt16BE(0) : null);

// Resident memory of a process, in bytes.
export function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}
