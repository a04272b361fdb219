// Two hosts on one machine for LAN tests: network namespaces A and B on the
// shared test bridge, each with an address and a default route. Nothing here
// reaches outside the test namespaces.
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createLan as createTestLan, destroyLan } from '../lib/netns.mjs';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.DROPWAVE_BUILD_DIR || path.join(repoRoot, 'build');
export const hostTool = (name) => path.join(buildDir, 'host', name);
export const serviceType = '_Kestrovane-Dropwave-p2p._tcp.local';


export function canMakeNamespaces() {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return false;
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// LANs still standing when the process ends (an error outside the tests, a forgotten
// removeLan) are removed then, so no namespace outlives its test file.
const standing = new Set();
process.once('exit', () => {
  for (const lan of standing) destroyLan(lan);
});

// Hosts A and B on one bridge of the shared test LAN (tests/lib/netns.mjs).
export function createLan() {
  const lan = createTestLan(['a', 'b']);
  standing.add(lan);
  return { lan, a: lan.hosts[0].ns, b: lan.hosts[1].ns, addressA: lan.hosts[0].address, addressB: lan.hosts[1].address };
}

export function removeLan(pair) {
  standing.delete(pair.lan);
  destroyLan(pair.lan);
}

// A process inside a namespace, with its output split into lines
// (standard error too with mergeStderr, for daemons that log there).
export function spawnIn(ns, command, args, { env = process.env, mergeStderr = false } = {}) {
  const child = spawn('ip', ['netns', 'exec', ns, command, ...args], { stdio: ['pipe', 'pipe', 'pipe'], env });
  child.lines = [];
  child.stderrText = '';
  child.waiters = [];
  const splitter = () => {
    let partial = '';
    return (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        child.lines.push(line);
        for (const w of [...child.waiters]) w(line);
      }
    };
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', splitter());
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { child.stderrText += chunk; });
  if (mergeStderr) child.stderr.on('data', splitter());
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// A spawnIn for hosts of the shared test LAN that keeps each child in `children` for the cleanup.
export function starter(children) {
  return (host, command, args) => {
    const child = spawnIn(host.ns, command, args);
    children.push(child);
    return child;
  };
}

// The JSON lines a child printed so far (forge.py speaks in them).
export const jsonLines = (child) => child.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));

// Resolves with the first line (already seen or to come) that matches.
export function waitForLine(child, match, timeoutMs, what = String(match)) {
  const test = typeof match === 'function' ? match : (l) => l.includes(match);
  const seen = child.lines.find(test);
  if (seen !== undefined) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.waiters = child.waiters.filter((w) => w !== waiter);
      reject(new Error(`no line ${what} within ${timeoutMs} ms; got:\n${child.lines.join('\n')}\n${child.stderrText}`));
    }, timeoutMs);
    const waiter = (line) => {
      if (!test(line)) return;
      clearTimeout(timer);
      child.waiters = child.waiters.filter((w) => w !== waiter);
      resolve(line);
    };
    child.waiters.push(waiter);
  });
}

// Closes stdin (the tools' polite stop), then kills after a grace period.
export async function stop(child, graceMs = 2000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await child.exited;
  clearTimeout(timer);
}
