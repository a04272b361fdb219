// Shared by the signaling server tests: start dropwave-signal, connect the stock client, wait for events.
import { spawn } from 'node:child_process';
import { once as onceEvent } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.DROPWAVE_BUILD_DIR || path.join(repo, 'build');
export const serverBinary = path.join(buildDir, 'signal', 'dropwave-signal');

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
  return {
    port,
    proc,
    url: `http://${host}:${port}`,
    log: () => log,
    async stop() {
      if (proc.exitCode !== null) return proc.exitCode;
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
      const [code] = await onceEvent(proc, 'exit');
      clearTimeout(timer);
      return code;
    },
  };
}

const clients = new Set();

// The stock client with the page's options: 3 s timeout, no reconnection.
export function client(url, transports) {
  const socket = io(url, { timeout: 3000, reconnection: false, forceNew: true, ...(transports ? { transports } : {}) });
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
