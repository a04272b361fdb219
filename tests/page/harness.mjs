// Test harness for the page in Debian's Chromium: a static server for src/ and the vendored
// libraries (same paths the host serves), the real signaling server, and pages that get a
// recording stand-in for the host bridge.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { freePort, sleep } from '../lib/host.mjs';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = process.env.DROPWAVE_BUILD_DIR || path.join(repo, 'build');
const modules = path.join(repo, 'node_modules');
const montserrat = path.join(modules, '@fontsource', 'montserrat');

const CONTENT_TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.ttf': 'font/ttf',
};

export { freePort, sleep };

// Maps a request path to a file the way the host's asset table and vendor routes do.
function resolveAsset(urlPath) {
  if (urlPath === '/' || urlPath === '/index.html') return path.join(repo, 'src', 'index.html');
  if (/^\/[\w-]+\.(js|css)$/.test(urlPath)) return path.join(repo, 'src', urlPath.slice(1));
  if (urlPath === '/vendor/socket.io/socket.io.min.js') {
    return path.join(modules, 'socket.io-client', 'dist', 'socket.io.min.js');
  }
  if (urlPath === '/vendor/qrcode-generator/qrcode.js') {
    return path.join(modules, 'qrcode-generator', 'dist', 'qrcode.mjs');
  }
  const noble = urlPath.match(/^\/vendor\/noble-hashes\/(sha2|hmac|_md|_u64|utils)\.js$/);
  if (noble) return path.join(modules, '@noble', 'hashes', `${noble[1]}.js`);
  const fa = urlPath.match(/^\/vendor\/fontawesome\/(css|webfonts)\/([\w.-]+)$/);
  if (fa) return path.join(modules, '@fortawesome', 'fontawesome-free', fa[1], fa[2]);
  const font = urlPath.match(/^\/vendor\/montserrat\/files\/(montserrat-latin-[467]00-normal\.woff2?)$/);
  if (font) return path.join(montserrat, 'files', font[1]);
  return null;
}

// A non-loopback IPv4 address of this machine, or null: a page opened from it over plain http
// is no secure context.
export function lanAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list || []) {
      if (a.family === 'IPv4' && !a.internal) return a.address;
    }
  }
  return null;
}

// `signal`: a signaling server's URL whose socket.io endpoint and page settings the static
// server passes on, so that a page loaded from it finds its service at its own origin.
const PASSED_ON = /^\/(?:socket\.io\/|page-config\.json$)/;

function passOn(req, res, target) {
  const upstream = http.request(new URL(req.url, target), { method: req.method, headers: req.headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(upstream);
}

// `host`: the address it listens on and that its URL names (loopback by default).
export function startStaticServer({ signal = null, host = '127.0.0.1' } = {}) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (signal && PASSED_ON.test(urlPath)) {
      passOn(req, res, signal);
      return;
    }
    if (urlPath === '/vendor/montserrat/montserrat.css') {
      const css = ['400', '600', '700']
        .map((w) => fs.readFileSync(path.join(montserrat, `latin-${w}.css`), 'utf8')).join('\n');
      res.writeHead(200, { 'Content-Type': 'text/css' });
      res.end(css);
      return;
    }
    const file = resolveAsset(urlPath);
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  // WebSocket upgrades of the passed-on endpoint: the raw bytes both ways.
  const tunnels = new Set();
  server.on('upgrade', (req, client, head) => {
    if (!signal || !PASSED_ON.test(req.url)) {
      client.destroy();
      return;
    }
    const target = new URL(signal);
    const upstream = net.connect(Number(target.port), target.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(`${lines.join('\r\n')}\r\n\r\n`);
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    const end = () => { upstream.destroy(); client.destroy(); tunnels.delete(end); };
    tunnels.add(end);
    upstream.on('error', end);
    client.on('error', end);
    upstream.on('close', end);
    client.on('close', end);
  });
  return new Promise((resolve) => {
    server.listen(0, host, () => resolve({
      url: `http://${host}:${server.address().port}/`,
      close: () => new Promise((r) => {
        for (const end of Array.from(tunnels)) end();
        server.closeAllConnections();
        server.close(r);
      }),
    }));
  });
}

async function waitForPort(port, child, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`dropwave-signal exited with ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`dropwave-signal did not listen on ${port}`);
}

function listeningPort(child, log, timeoutMs) {
  return new Promise((resolve, reject) => {
    const look = () => {
      const m = Buffer.concat(log).toString().match(/listening on \S+:(\d+) /);
      if (!m) return false;
      done();
      resolve(Number(m[1]));
      return true;
    };
    const exited = () => { done(); reject(new Error(`dropwave-signal exited: ${Buffer.concat(log).toString()}`)); };
    const timer = setTimeout(() => { done(); reject(new Error('dropwave-signal named no port')); }, timeoutMs);
    const done = () => {
      clearTimeout(timer);
      child.stderr.off('data', look);
      child.off('exit', exited);
    };
    child.stderr.on('data', look);
    child.once('exit', exited);
    look();
  });
}

export const signalBinary = path.join(buildDir, 'signal', 'dropwave-signal');

// `bind`: where it listens (loopback by default; tests reached from another address widen it).
export async function startSignal(mode = 'public', fixedPort = null, bind = '127.0.0.1') {
  const binary = signalBinary;
  if (!fs.existsSync(binary)) throw new Error(`signaling server missing: ${binary}`);
  // Port 0: the system picks a free port, and the server's first line names it.
  const child = spawn(binary, ['--mode', mode, '--bind', bind, '--port', String(fixedPort || 0)],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  const log = [];
  child.stderr.on('data', (d) => log.push(d));
  // Gone with the test process, even when a failed test never closed it.
  const stop = () => child.kill('SIGKILL');
  process.once('exit', stop);
  child.once('exit', () => process.off('exit', stop));
  // The line naming the port comes once the server listens; a fixed port is probed instead.
  const port = fixedPort || await listeningPort(child, log, 10000);
  if (fixedPort) await waitForPort(port, child, 10000);
  return {
    log: () => Buffer.concat(log).toString(),
    url: `http://127.0.0.1:${port}`,
    port,
    close: () => new Promise((resolve) => {
      if (child.exitCode !== null) { resolve(); return; }
      child.once('exit', resolve);
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    }),
  };
}

// Runs in the page before its scripts: the host bridge stand-in and a recorder on the data
// channels (every message sent, and chunk-acks that a test can hold back and release).
// `answers`: what the stand-in answers to commands from the start, by command name.
function pageInit({ settings, answers: initialAnswers }) {
  const calls = [];
  const listeners = [];
  const answers = { ...initialAnswers };
  window.__bridge = { calls, listeners, answers };
  window.__emitHostEvent = (name, payload) => {
    for (const l of listeners.slice().reverse()) {
      if (l.name === name) l.handler({ event: name, windowLabel: null, payload, id: l.id });
    }
  };
  const invoke = (command, args) => {
    calls.push({ command, args });
    const answer = answers[command];
    if (answer && answer.reject !== undefined) return Promise.reject(answer.reject);
    return Promise.resolve(answer ? answer.value : null);
  };
  const listen = (name, handler) => {
    const id = listeners.length + 1;
    listeners.push({ id, name, handler });
    return Promise.resolve(() => {});
  };
  Object.defineProperty(window, 'dropwaveHost', {
    value: Object.freeze({ invoke, event: Object.freeze({ listen }), settings: Object.freeze(settings) }),
    enumerable: true,
  });

  // Every channel of every link, so tests can reach an old link's channels.
  const channels = [];
  window.__channels = channels;
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeerConnection {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (e) => channels.push(e.channel));
    }

    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      channels.push(channel);
      return channel;
    }
  };

  const sent = [];
  const held = [];
  window.__sent = sent;
  window.__holdAcks = false;
  window.__releaseAcks = () => {
    window.__holdAcks = false;
    for (const [channel, data] of held.splice(0)) {
      if (channel.readyState === 'open') originalSend.call(channel, data);
    }
  };
  const originalSend = RTCDataChannel.prototype.send;
  // A page told not to announce its transfer protocols stands in for a peer that only
  // speaks the acknowledged protocol.
  window.__announceProtocols = settings.announceProtocols !== false;
  RTCDataChannel.prototype.send = function send(data) {
    if (typeof data === 'string' && !window.__announceProtocols && this.label === 'controlChannel'
      && JSON.parse(data).type === 'transfer_protocols') {
      return undefined;
    }
    if (typeof data === 'string') {
      if (window.__holdAcks && this.label === 'controlChannel' && JSON.parse(data).type === 'chunk-ack') {
        sent.push({ label: this.label, text: data, held: true });
        held.push([this, data]);
        return undefined;
      }
      sent.push({ label: this.label, text: data });
    } else {
      sent.push({ label: this.label, size: data.byteLength });
    }
    return originalSend.call(this, data);
  };
  window.__rawSend = (channel, data) => originalSend.call(channel, data);
}

// `userDataDir`: a profile that outlives this browser (one installation across runs); by
// default a fresh one, removed on close.
export async function launchBrowser({ userDataDir: keptDir = null } = {}) {
  const userDataDir = keptDir || fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-page-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      acceptDownloads: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
        // both pages share one machine: plain host candidates instead of mDNS names
        '--disable-features=WebRtcHideLocalIpsWithMdns'],
    });
  } catch (e) {
    if (!keptDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    throw e;
  }
  return {
    context,
    userDataDir,
    close: async () => {
      await context.close().catch(() => {});
      if (!keptDir) {
        fs.rmSync(userDataDir, { recursive: true, force: true });
        return;
      }
      // A kept profile is opened again: only once the browser let go of it (its lock is gone).
      const lock = path.join(userDataDir, 'SingletonLock');
      for (const end = Date.now() + 30000; Date.now() < end && fs.lstatSync(lock, { throwIfNoEntry: false });) {
        await sleep(50);
      }
    },
  };
}

// Opens the page with the bridge stand-in; settings default to the given signaling URL.
// `answers`: command name -> { value } or { reject }, in place before the page's scripts run.
// The status line's text in the markup, replaced as soon as the page's script runs.
const MARKUP_STATUS = 'Select a connection mode to begin.';

export async function openPage(context, appUrl, settings, answers = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // What kept the page's script from running, should it not run.
  const problems = [];
  page.on('requestfailed', (r) => problems.push(`${r.url()}: ${r.failure()?.errorText}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  await page.addInitScript(pageInit, { settings: { stunUrl: '', lanPort: 3004, ...settings }, answers });
  await page.goto(appUrl);
  page.errors = errors;
  page.loadProblems = problems;
  // A busy machine now and then leaves a fresh page with its script never run (its modules not
  // all loaded): once, it is loaded again, and what went wrong is told.
  const started = () => page.waitForFunction((markup) => document.getElementById('status-message').textContent !== markup,
    MARKUP_STATUS, { timeout: 30000 }).then(() => true, () => false);
  if (!(await started())) {
    console.warn(`page script did not start; loading it again (${problems.join('; ') || 'nothing reported'})`);
    await page.reload();
    await started();
  }
  return page;
}

// A status that never comes is reported with the one shown instead.
export const waitStatus = (page, text, timeout = 90000) => page.waitForFunction(
  (t) => document.getElementById('status-message').textContent === t, text, { timeout }).catch(async (e) => {
  const shown = await page.textContent('#status-message').catch(() => '(page gone)');
  const problems = page.loadProblems?.length ? ` (loading: ${page.loadProblems.join('; ')})` : '';
  throw new Error(`status "${text}" not reached; it says "${shown}"${problems}: ${e.message}`);
});

// Two pages of ours joined through the signaling server at `signalingUrl`: the first creates
// a code, the second joins with it. `answers` as for openPage, for both.
export async function pairPages(context, appUrl, signalingUrl, timeout = 45000, answers = {}) {
  const pages = [];
  for (let i = 0; i < 2; i += 1) {
    const page = await openPage(context, appUrl, { signalingUrl }, answers);
    // The first connection may need several tries while the machine is busy: a longer deadline.
    await waitStatus(page, 'Ready. Create or join a session.', Math.max(timeout, 90000));
    pages.push(page);
  }
  const [creator, joiner] = pages;
  await creator.click('#create-session-btn');
  await waitStatus(creator, 'Code created...', timeout);
  await joiner.fill('#join-code-input', await creator.textContent('#session-code-text'));
  await joiner.click('#join-session-btn');
  await Promise.all(pages.map((page) => waitStatus(page, 'Session active.', timeout)));
  return pages;
}

// Every visible text on the page whose contrast against the surface behind it is below `least`:
// colours are composited through the opacity of the element and its ancestors.
export function lowContrastTexts(page, least = 4.5) {
  return page.evaluate(async (minimum) => {
    // Colours are read as they end: a transition still running shows a colour on its way.
    for (let running; (running = document.getAnimations()
      .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity)).length > 0;) {
      await Promise.all(running.map((a) => a.finished.catch(() => {})));
    }
    const parse = (text) => {
      const v = (text.match(/[0-9.]+/g) || []).map(Number);
      return { rgb: v.slice(0, 3).map((c) => c / 255), a: v.length > 3 ? v[3] : 1 };
    };
    const over = (top, a, bottom) => top.map((c, i) => c * a + bottom[i] * (1 - a));
    const lum = (c) => {
      const [r, g, b] = c.map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const surface = (element) => {
      const chain = [];
      for (let e = element; e; e = e.parentElement) chain.push(e);
      let rgb = [1, 1, 1];
      for (const e of chain.reverse()) {
        const bg = parse(getComputedStyle(e).backgroundColor);
        if (bg.a > 0) rgb = over(bg.rgb, bg.a, rgb);
      }
      return rgb;
    };
    const found = [];
    for (const element of document.querySelectorAll('body *')) {
      const text = element instanceof HTMLInputElement ? element.value
        : Array.from(element.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE)
          .map((n) => n.textContent).join('').trim();
      if (!text || element.getClientRects().length === 0 || element.closest('[disabled], .hidden')) continue;
      const style = getComputedStyle(element);
      if (style.visibility === 'hidden') continue;
      let alpha = parse(style.color).a;
      for (let e = element; e; e = e.parentElement) alpha *= Number(getComputedStyle(e).opacity);
      const back = surface(element);
      const fore = over(parse(style.color).rgb, alpha, back);
      const [x, y] = [lum(fore), lum(back)];
      const ratio = (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
      if (ratio < minimum) found.push(`${element.tagName.toLowerCase()}.${element.className} "${text.slice(0, 30)}" ${ratio.toFixed(2)}`);
    }
    return found;
  }, least);
}

// The controls in the page's accessibility tree (Chromium's, as a screen reader gets it) with
// their roles and names: every button, link, field and box a person can reach.
const CONTROL_ROLES = new Set(['button', 'link', 'textbox', 'searchbox', 'checkbox', 'radio', 'switch', 'combobox',
  'tab', 'menuitem', 'slider', 'spinbutton']);
export async function accessibleControls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const controls = [];
    for (const node of nodes) {
      if (node.ignored || !CONTROL_ROLES.has(node.role?.value)) continue;
      let html = '';
      if (node.backendDOMNodeId) {
        const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: node.backendDOMNodeId });
        const { result } = await cdp.send('Runtime.callFunctionOn', {
          objectId: object.objectId, returnByValue: true,
          functionDeclaration: 'function () { return this.outerHTML ? this.outerHTML.slice(0, 80) : String(this.nodeName); }',
        });
        html = result.value;
      }
      controls.push({ role: node.role.value, name: node.name?.value ?? '', html });
    }
    return controls;
  } finally {
    await cdp.detach();
  }
}

// Two pages through the states a session goes through, `look(state, page)` called in each:
// setup with a code (remembered devices open), the LAN list, chat with a link and a file on
// both sides, the close question, the ended notice and the ended conversation.
export async function walkSessionStates({ context, appUrl, signalingUrl, colorScheme = 'light' }, look) {
  const wait = { timeout: 90000 };
  const open = async () => {
    const page = await openPage(context, appUrl, { signalingUrl });
    await page.emulateMedia({ colorScheme });
    await waitStatus(page, 'Ready. Create or join a session.');
    return page;
  };
  const [a, b] = [await open(), await open()];
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await a.click('#remembered-devices summary');
  await look('setup with a code', a);
  await b.click('#select-lan-btn');
  await b.evaluate(() => {
    window.__emitHostEvent('peer-found', { name: 'Study laptop', host: '192.168.1.20', port: 3004 });
  });
  await look('LAN list', b);
  await b.click('#select-online-btn');
  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);

  await a.fill('#chat-input', 'Hello, the notes: https://example.org/notes');
  await a.press('#chat-input', 'Enter');
  await a.setInputFiles('#file-input', [{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.alloc(2048, 65) }]);
  await b.waitForFunction(() => document.querySelector('.download-btn:not([disabled])'), null, wait);
  await a.waitForFunction(() => document.querySelector('.file-message.sent .file-status-text.completed'), null, wait);
  await look('sender with chat and a completed file', a);
  await look('receiver with chat and a file', b);
  await b.evaluate(() => window.__emitHostEvent('close-requested', { reason: '' }));
  await b.waitForFunction(() => !document.getElementById('close-dialog').classList.contains('hidden'), null, wait);
  await look('receiver asked before closing', b);
  await b.click('#close-stay-btn');

  await b.click('#end-session-btn');
  await waitStatus(a, 'Ready. Create or join a session.');
  await look('ended notice', a);
  await a.click('#show-ended-session-btn');
  await look('ended conversation', a);
  await a.close();
  await b.close();
}

// A static server, a signaling server and a browser for the tests of one file or suite:
// started before its first test, closed after its last. Read them from the returned object.
export function pageFixture({ mode = 'public', permissions = [] } = {}) {
  const fixture = {};
  before(async () => {
    fixture.web = await startStaticServer();
    fixture.signal = await startSignal(mode);
    fixture.browser = await launchBrowser();
    if (permissions.length > 0) {
      await fixture.browser.context.grantPermissions(permissions, { origin: fixture.web.url });
    }
  });
  after(async () => {
    await fixture.browser?.close();
    await fixture.signal?.close();
    await fixture.web?.close();
  });
  return fixture;
}
