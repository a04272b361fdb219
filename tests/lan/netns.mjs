// Two hosts on one machine for LAN tests: network namespaces A and B joined
// by a veth pair (10.99.0.1/24 and 10.99.0.2/24), each with a default route
// through the link. Nothing here reaches outside the two namespaces.
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.DROPWAVE_BUILD_DIR || path.join(repoRoot, 'build');
export const hostTool = (name) => path.join(buildDir, 'host', name);
export const serviceType = '_Kestrovane-Dropwave-p2p._tcp.local';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

export function canMakeNamespaces() {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return false;
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export function createLan(tag) {
  const a = `dw-${tag}-a-${process.pid}`;
  const b = `dw-${tag}-b-${process.pid}`;
  const lan = { a, b, addressA: '10.99.0.1', addressB: '10.99.0.2' };
  ip('netns', 'add', a);
  ip('netns', 'add', b);
  ip('-n', a, 'link', 'add', 'eth0', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', b);
  for (const [ns, addr] of [[a, lan.addressA], [b, lan.addressB]]) {
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'addr', 'add', `${addr}/24`, 'dev', 'eth0');
    ip('-n', ns, 'link', 'set', 'eth0', 'up');
    ip('-n', ns, 'route', 'add', 'default', 'dev', 'eth0');
  }
  return lan;
}

export function removeLan(lan) {
  for (const ns of [lan.a, lan.b]) {
    try {
      ip('netns', 'del', ns);
    } catch {
      // already gone
    }
  }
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
