// Starts the real host window under the current DISPLAY and drives its page through the
// DevTools protocol (QTWEBENGINE_REMOTE_DEBUGGING).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = process.env.DROPWAVE_BUILD_DIR || path.join(repo, 'build');
export const hostBinary = path.join(buildDir, 'host', 'kestrovane-dropwave');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Who listens on the TCP port, when it is not `pid` (the window itself): "name pid N", or null.
function portTakenFrom(port, pid) {
  const out = spawnSync('ss', ['-ltnpH', `sport = :${port}`], { encoding: 'utf8' }).stdout || '';
  for (const m of out.matchAll(/\("([^"]*)",pid=(\d+)/g)) {
    if (Number(m[2]) !== pid) return `${m[1]} pid ${m[2]}`;
  }
  return null;
}

async function waitFor(fn, { timeout = 30000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

export class Cdp {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    // A page that went away answers nothing: its calls fail instead of waiting for ever.
    ws.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('DevTools connection closed'));
      this.pending.clear();
    });
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data || ''}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    });
  }

  static connect(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 1 << 30 });
      ws.once('open', () => resolve(new Cdp(ws)));
      ws.once('error', reject);
    });
  }

  send(method, params = {}, timeoutMs = 120000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`DevTools call ${method} got no answer in ${timeoutMs} ms`));
      }, timeoutMs);
      const settle = (fn) => (value) => { clearTimeout(timer); fn(value); };
      this.pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      if (this.ws.readyState !== WebSocket.OPEN) {
        this.pending.get(id).reject(new Error('DevTools connection closed'));
        this.pending.delete(id);
        return;
      }
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(fn) {
    this.listeners.push(fn);
  }

  // Evaluates an expression in the page (awaiting promises) and returns its value.
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const ex = r.exceptionDetails.exception;
      throw new Error(`page threw: ${ex ? (ex.description || JSON.stringify(ex.value)) : r.exceptionDetails.text}`);
    }
    return r.result.value;
  }

  close() {
    this.ws.close();
  }
}

// Homes made here are removed as the test process ends: a second host may share one, and a
// test may still read a Downloads folder after its host has closed.
// Windows a failed test never closed go first, so that nothing writes into a home being removed.
const madeHomes = new Set();
const liveHosts = new Set();
process.once('exit', () => {
  for (const child of liveHosts) child.kill('SIGKILL');
  for (const home of madeHomes) fs.rmSync(home, { recursive: true, force: true });
});

// Windows started here use the signaling service a test names with useSignaling, and none
// otherwise: never whatever may listen on the build's fixed address of this machine.
let signalingUrl = 'http://127.0.0.1:9';
export function useSignaling(url) {
  signalingUrl = url;
}

// Launches one host. Each host gets its own HOME (profile, Downloads) unless env says otherwise.
// `spawnWith(cmd, args, options)` runs it elsewhere (another network namespace), where the
// DevTools endpoint listens on `debugAddress`.
export async function launchHost({ env = {}, home, args = [], spawnWith = spawn, debugAddress = '127.0.0.1', retries = 2 } = {}) {
  if (!fs.existsSync(hostBinary)) throw new Error(`host binary missing: ${hostBinary}`);
  const port = await freePort();
  if (!home) {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-home-'));
    madeHomes.add(home);
  }
  const runtimeDir = path.join(home, '.runtime');
  fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const stdout = [];
  const stderr = [];
  const child = spawnWith(hostBinary, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DOWNLOAD_DIR: path.join(home, 'Downloads'),
      XDG_RUNTIME_DIR: runtimeDir,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `${debugAddress}:${port}`,
      DROPWAVE_SIGNALING_URL: signalingUrl,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => stdout.push(d));
  child.stderr.on('data', (d) => stderr.push(d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  liveHosts.add(child);
  child.once('exit', () => liveHosts.delete(child));

  // The DevTools port is probed free before the window binds it, so another process may take
  // it in between: then the window starts again on another port.
  const local = spawnWith === spawn && debugAddress === '127.0.0.1';
  let taken = null;
  let target;
  try {
    target = await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`host exited early: ${Buffer.concat(stderr).toString()}`);
      if (local && !taken) taken = portTakenFrom(port, child.pid);
      if (taken) return 'taken';
      const res = await fetch(`http://${debugAddress}:${port}/json`);
      const list = await res.json();
      return list.find((t) => t.type === 'page' && t.url.startsWith('dropwave://app/'));
    }, { what: 'the host page target', timeout: 60000 });
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  if (target === 'taken') {
    child.kill('SIGKILL');
    await exited;
    if (retries === 0) throw new Error(`the DevTools port ${port} was taken by ${taken} at every try`);
    return launchHost({ env, home, args, spawnWith, debugAddress, retries: retries - 1 });
  }
  const cdp = await Cdp.connect(target.webSocketDebuggerUrl);
  await cdp.send('Runtime.enable');
  await waitFor(() => cdp.evaluate('document.readyState === "complete"'), { what: 'the page to load' });

  return {
    child,
    cdp,
    home,
    port,
    exited,
    stdout: () => Buffer.concat(stdout).toString(),
    stderr: () => Buffer.concat(stderr).toString(),
    evaluate: (expr) => cdp.evaluate(expr),
    waitFor: (expr, opts) => waitFor(() => cdp.evaluate(expr), { what: expr, ...opts }),
    async close() {
      cdp.close();
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      return exited;
    },
  };
}

export { waitFor, sleep };

// Page actions shared by the tests that drive two windows through a session.
const js = (value) => JSON.stringify(value);

export function say(host, text) {
  return host.evaluate(`document.getElementById('chat-input').value = ${js(text)};
    document.getElementById('send-message-btn').click(); true`);
}

export function lastReceived(host) {
  return host.evaluate(
    "Array.from(document.querySelectorAll('#chat-history .chat-message.received')).map((e) => e.textContent).pop() || null");
}

// Chooses a file of `bytes` on the sender, presses Download on the receiver's newest ready
// item, and gives back what landed in the receiver's Downloads folder (or `folder`).
export async function sendFile(sender, receiver, name, bytes, folder = path.join(receiver.home, 'Downloads')) {
  const source = path.join(sender.home, name);
  fs.writeFileSync(source, bytes);
  const { root } = await sender.cdp.send('DOM.getDocument');
  const { nodeId } = await sender.cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file-input' });
  await sender.cdp.send('DOM.setFileInputFiles', { nodeId, files: [source] });
  const ready = "Array.from(document.querySelectorAll('#chat-history .file-message.received .download-btn:not([disabled])'))"
    + `.filter((b) => b.closest('.file-message').querySelector('.file-name').textContent === ${js(name)})`;
  await receiver.waitFor(`${ready}.length > 0`, { timeout: 60000 });
  await receiver.evaluate(`${ready}.pop().click(); true`);
  const target = path.join(folder, name);
  await waitFor(() => fs.existsSync(target) && fs.statSync(target).size === bytes.length,
    { timeout: 30000, what: `download at ${target}` });
  await sleep(300);  // the last write may still be under way when the size is reached
  return fs.readFileSync(target);
}

const statusIs = (text) => `document.getElementById('status-message').textContent === ${js(text)}`;

// A creates a code, B joins with it; both end in the connected view.
export async function pairHosts(a, b) {
  for (const host of [a, b]) {
    // The first attempt may have run before the server was up: the Online tab tries again.
    await host.evaluate("document.getElementById('select-online-btn').click()");
    await host.waitFor(statusIs('Ready. Create or join a session.'), { timeout: 90000 });
  }
  await a.evaluate("document.getElementById('create-session-btn').click()");
  await a.waitFor(statusIs('Code created...'), { timeout: 45000 });
  const code = await a.evaluate("document.getElementById('session-code-text').textContent");
  await b.evaluate(`document.getElementById('join-code-input').value = ${js(code)};
    document.getElementById('join-session-btn').click()`);
  await Promise.all([a, b].map((h) => h.waitFor(statusIs('Session active.'), { timeout: 45000 })));
  return code;
}

// Drags `paths` from another program's window (build/host/drag-source) onto the middle of
// `host`'s window, with the mouse, as a person does from a file manager; `away` is moved out of
// the way first. `onRelease` is called just before the button is let go. Gives back what the
// other program says of the drop ("dropped: copy" when taken).
const xdo = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const windowOf = (host) => xdo('search', '--all', '--pid', String(host.child.pid), '--name', 'Kestrovane').split('\n').pop();

export async function dragFromOutside(host, away, paths, { onRelease = () => {} } = {}) {
  xdo('windowmove', windowOf(away), '0', '800');
  xdo('windowmove', windowOf(host), '0', '0');
  const source = spawn(path.join(buildDir, 'host', 'drag-source'), paths, { stdio: ['ignore', 'pipe', 'ignore'] });
  const outcome = new Promise((resolve) => {
    let out = '';
    source.stdout.on('data', (d) => { out += d; });
    source.on('exit', () => resolve(out.trim()));
  });
  const id = await waitFor(() => {
    try {
      return xdo('search', '--all', '--onlyvisible', '--pid', String(source.pid), '--name', 'drag-source');
    } catch {
      return null;
    }
  }, { what: 'the drag source\'s window' });
  xdo('windowmove', id, '1400', '100');
  xdo('mousemove', '--sync', '1450', '150');
  xdo('mousedown', '1');
  for (const [x, y] of [[1300, 200], [900, 300], [500, 380], [450, 400]]) xdo('mousemove', '--sync', String(x), String(y));
  // Let go only once the page has seen the drag over it: the window answers the drag source with
  // what the page last said, which a busy machine says late.
  await host.waitFor("!document.getElementById('drop-overlay').classList.contains('hidden')", { timeout: 20000 })
    .catch(() => {});
  for (const [x, y] of [[455, 405], [450, 400]]) {
    await sleep(50);
    xdo('mousemove', '--sync', String(x), String(y));
  }
  await sleep(50);
  onRelease();
  xdo('mouseup', '1');
  return outcome;
}

// Chooses files (paths) in a host's file input.
export async function chooseFiles(host, files) {
  const { root } = await host.cdp.send('DOM.getDocument');
  const { nodeId } = await host.cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file-input' });
  await host.cdp.send('DOM.setFileInputFiles', { nodeId, files });
}

// Run in a page before it links: it then stands in for a peer that speaks only the
// acknowledged file protocol (no channel of its own, no word about protocols).
export const ACKNOWLEDGED_ONLY_PEER = `(() => {
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (label, options) {
    if (options && options.negotiated) throw new Error('not spoken here');
    return create.call(this, label, options);
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (typeof data === 'string' && JSON.parse(data).type === 'transfer_protocols') return undefined;
    return send.call(this, data);
  };
  return true;
})()`;

// The page's open peer link as the webview sees it, found through the DevTools heap (the page
// keeps it in a closure): its ICE servers and the candidate types of the selected pair.
export async function openLink(host) {
  const { result: proto } = await host.cdp.send('Runtime.evaluate', { expression: 'RTCPeerConnection.prototype' });
  const { objects } = await host.cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.objectId });
  const { result } = await host.cdp.send('Runtime.callFunctionOn', {
    objectId: objects.objectId,
    awaitPromise: true,
    returnByValue: true,
    functionDeclaration: `async function () {
      const connected = (pc) => { try { return pc.connectionState === 'connected'; } catch { return false; } };
      const live = this.filter(connected);
      if (live.length !== 1) return null;
      const stats = [...(await live[0].getStats()).values()];
      const byId = (id) => stats.find((s) => s.id === id) || {};
      const transport = stats.find((s) => s.type === 'transport') || {};
      const pair = byId(transport.selectedCandidatePairId);
      return {
        iceServers: live[0].getConfiguration().iceServers,
        local: byId(pair.localCandidateId).candidateType || null,
        remote: byId(pair.remoteCandidateId).candidateType || null,
      };
    }`,
  });
  return result.value;
}
