// The browser page served by dropwave-signal: the embedded files byte for byte, the headers and
// validators, the settings endpoint, --page off, the limits, and a real Chromium loading it.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { spawnSync } from 'node:child_process';
import { launchBrowser } from '../page/harness.mjs';
import { startServer, serverBinary, client, closeClients, connected } from './helpers.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const src = path.join(repo, 'src');
const modules = path.join(repo, 'node_modules');

const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
  + "connect-src 'self'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Every file under src/, as the server names it.
function pageFiles(dir = src, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory()
    ? pageFiles(path.join(dir, e.name), `${prefix}/${e.name}`)
    : e.isFile() ? [`${prefix}/${e.name}`] : []));
}

// One request on a fresh connection, written by hand: { head, body } of everything that came back.
async function raw(port, text) {
  const sock = net.connect(port, '127.0.0.1');
  await once(sock, 'connect');
  sock.end(text);
  const chunks = [];
  sock.on('data', (d) => chunks.push(d));
  // A connection refused at once may end in a reset: what came is the answer.
  sock.on('error', () => {});
  await new Promise((resolve) => { sock.on('close', resolve); });
  return Buffer.concat(chunks).toString('latin1');
}

function assertPageHeaders(res, what) {
  assert.equal(res.headers.get('content-security-policy'), CSP, what);
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff', what);
  assert.equal(res.headers.get('referrer-policy'), 'no-referrer', what);
  assert.equal(res.headers.get('cache-control'), 'no-cache', what);
}

describe('the page served by dropwave-signal', () => {
  let server;
  before(async () => { server = await startServer(['--quiet']); });
  after(async () => { closeClients(); await server.stop(); });

  it('serves every page file and library byte for byte, with its type, headers and a strong ETag', async () => {
    const expected = Object.fromEntries(pageFiles().map((k) => [k, path.join(src, k)]));
    Object.assign(expected, {
      '/vendor/socket.io/socket.io.min.js': path.join(modules, 'socket.io-client/dist/socket.io.min.js'),
      '/vendor/fontawesome/css/all.min.css': path.join(modules, '@fortawesome/fontawesome-free/css/all.min.css'),
      '/vendor/fontawesome/webfonts/fa-solid-900.woff2': path.join(modules, '@fortawesome/fontawesome-free/webfonts/fa-solid-900.woff2'),
      '/vendor/montserrat/files/montserrat-latin-400-normal.woff2': path.join(modules, '@fontsource/montserrat/files/montserrat-latin-400-normal.woff2'),
    });
    assert.ok(expected['/index.html'] && expected['/renderer.js']);
    const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
      '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2' };
    const tags = new Set();
    for (const [key, file] of Object.entries(expected)) {
      const res = await fetch(server.url + key);
      assert.equal(res.status, 200, key);
      const body = Buffer.from(await res.arrayBuffer());
      assert.ok(body.equals(fs.readFileSync(file)), `${key} is ${file} byte for byte`);
      if (types[path.extname(key)]) assert.equal(res.headers.get('content-type'), types[path.extname(key)], key);
      assert.equal(res.headers.get('content-length'), String(body.length), key);
      assertPageHeaders(res, key);
      const tag = res.headers.get('etag');
      assert.match(tag, /^"[0-9a-f]{32}"$/, `${key}: a strong ETag`);
      tags.add(tag);
    }
    assert.equal(tags.size, Object.keys(expected).length, 'one ETag per content');
    const root = await fetch(`${server.url}/?code=1`);
    assert.deepEqual(Buffer.from(await root.arrayBuffer()), fs.readFileSync(path.join(src, 'index.html')));
    assert.equal(root.headers.get('etag'), (await fetch(`${server.url}/index.html`)).headers.get('etag'));
  });

  it('answers If-None-Match with 304 and HEAD with the headers alone', async () => {
    const first = await fetch(`${server.url}/styles.css`);
    const tag = first.headers.get('etag');
    for (const inm of [tag, `W/${tag}`, `"nope", ${tag}`, '*']) {
      const res = await fetch(`${server.url}/styles.css`, { headers: { 'If-None-Match': inm } });
      assert.equal(res.status, 304, inm);
      assert.equal(res.headers.get('etag'), tag);
      assertPageHeaders(res, `304 for ${inm}`);
      assert.equal((await res.arrayBuffer()).byteLength, 0);
    }
    const other = await fetch(`${server.url}/styles.css`, { headers: { 'If-None-Match': '"nope"' } });
    assert.equal(other.status, 200);
    // HEAD, then a GET on the same connection: no stray body in between.
    const both = await raw(server.port, 'HEAD /renderer.js HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    const size = fs.statSync(path.join(src, 'renderer.js')).size;
    assert.match(both, new RegExp(`^HTTP/1.1 200 OK\r\n[^]*Content-Length: ${size}\r\n[^]*?\r\n\r\nHTTP/1.1 200 OK\r\n`));
    assert.ok(both.endsWith('\r\n\r\nok\n'), 'the GET answered right after the HEAD');
  });

  it('serves only the table: unknown and crafted paths get a plain 404; other methods 405', async () => {
    for (const target of ['/nope.js', '/../src/index.html', '/%2e%2e/src/index.html', '/vendor/', '/src/index.html',
      '//index.html', '/index.html/', '/INDEX.HTML', '/vendor/socket.io/../../index.html', '/etc/passwd']) {
      const text = await raw(server.port, `GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      assert.match(text, /^HTTP\/1.1 404 Not Found\r\nContent-Type: text\/plain; charset=utf-8\r\n/, target);
      assert.ok(text.endsWith('\r\n\r\nNot Found\n'), target);
    }
    const post = await fetch(`${server.url}/index.html`, { method: 'POST', body: 'x' });
    assert.equal(post.status, 405);
    assert.equal(post.headers.get('allow'), 'GET, HEAD');
    // The socket.io endpoint and the operator's stay as they were.
    await connected(client(server.url));
    assert.equal((await fetch(`${server.url}/healthz`)).status, 200);
  });

  it('hands pages the STUN servers the operator names, and nothing else', async () => {
    const res = await fetch(`${server.url}/page-config.json`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    assertPageHeaders(res, 'page-config.json');
    assert.deepEqual(await res.json(), { iceServers: [{ urls: ['stun:stun.l.google.com:19302'] }] });
    const tag = res.headers.get('etag');
    assert.equal((await fetch(`${server.url}/page-config.json`, { headers: { 'If-None-Match': tag } })).status, 304);
    const cases = [
      [['--stun-url', 'stun:a.example.org:3478,stuns:b.example.org'], {}, ['stun:a.example.org:3478', 'stuns:b.example.org']],
      [[], { DROPWAVE_SIGNAL_STUN_URL: 'stun:c.example.org' }, ['stun:c.example.org']],
      [['--stun-url', 'none'], {}, null],
    ];
    for (const [args, env, urls] of cases) {
      const other = await startServer(['--quiet', ...args], { env });
      try {
        const config = await (await fetch(`${other.url}/page-config.json`)).json();
        assert.deepEqual(config, { iceServers: urls ? [{ urls }] : [] }, JSON.stringify([args, env]));
      } finally {
        await other.stop();
      }
    }
    for (const bad of ['http://x', 'stun:', 'stun:a b', 'stun:x?transport=udp', 'turn:x']) {
      const run = spawnSync(serverBinary, ['--port', '0', '--stun-url', bad], { encoding: 'utf8', timeout: 5000 });
      assert.equal(run.status, 2, bad);
      assert.match(run.stderr, /--stun-url: .* is not a stun:HOST\[:PORT\] or stuns: URL/, bad);
    }
  });

  it('with --page off (or DROPWAVE_SIGNAL_PAGE=off) serves no page and no settings', async () => {
    for (const [args, env] of [[['--page', 'off'], {}], [[], { DROPWAVE_SIGNAL_PAGE: 'off' }]]) {
      const off = await startServer(['--quiet', ...args], { env });
      try {
        for (const p of ['/', '/index.html', '/page-config.json']) {
          const res = await fetch(off.url + p);
          assert.equal(res.status, 404, p);
          assert.equal(res.headers.get('content-security-policy'), null);
          assert.equal(res.headers.get('etag'), null);
        }
        await connected(client(off.url));
      } finally {
        closeClients();
        await off.stop();
      }
    }
    const bad = spawnSync(serverBinary, ['--port', '0', '--page', 'maybe'], { encoding: 'utf8', timeout: 5000 });
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /--page: must be on or off/);
  });

  it('keeps the server\'s limits: connections per address, header size, request rate', async () => {
    const tight = await startServer(['--quiet', '--max-connections-per-address', '1', '--max-packets-per-second', '2']);
    try {
      const held = net.connect(tight.port, '127.0.0.1');
      await once(held, 'connect');
      const refused = await raw(tight.port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n');
      assert.equal(refused, '', 'a second connection from the address is closed at once');
      // Twice the rate at once, then 429 and the connection ends.
      let text = '';
      held.on('data', (d) => { text += d.toString('latin1'); });
      held.on('error', () => {});
      held.write('GET /safety-number.js HTTP/1.1\r\nHost: x\r\n\r\n'.repeat(6));
      await new Promise((resolve) => { held.on('close', resolve); });
      const statuses = [...text.matchAll(/HTTP\/1.1 (\d+)/g)].map((m) => m[1]);
      assert.deepEqual(statuses, ['200', '200', '200', '200', '429']);
    } finally {
      await tight.stop();
    }
    const huge = await raw(server.port, `GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ${'a'.repeat(9000)}\r\n\r\n`);
    assert.match(huge, /^HTTP\/1.1 400 /, 'the header limit holds');
  });

  it('loads in Chromium with no CSP violation, every script, style and font 200, same-origin WebSocket allowed', async () => {
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      const console = [];
      page.on('console', (m) => console.push(m.text()));
      const loaded = [];
      page.on('response', (r) => loaded.push({ url: r.url(), status: r.status(), type: r.request().resourceType() }));
      const failed = [];
      page.on('requestfailed', (r) => failed.push(r.url()));
      await page.addInitScript(() => {
        window.violations = [];
        document.addEventListener('securitypolicyviolation', (e) => {
          window.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
        });
      });
      await page.goto(`${server.url}/`, { waitUntil: 'load' });
      await page.evaluate(() => document.fonts.ready);
      const kinds = (t) => loaded.filter((l) => l.type === t);
      const scripts = kinds('script').map((l) => new URL(l.url).pathname);
      for (const name of ['/renderer.js', '/vendor/socket.io/socket.io.min.js']) assert.ok(scripts.includes(name), JSON.stringify(loaded));
      assert.equal(kinds('stylesheet').length, 3);
      assert.ok(kinds('font').length >= 2, 'the web font and the icon font');
      for (const l of loaded) assert.equal(l.status, 200, l.url);
      assert.deepEqual(failed, []);
      // The page's own connections: the settings, and a WebSocket to this origin, which 'self' covers.
      const opened = await page.evaluate(async (port) => {
        const config = await (await fetch('/page-config.json')).json();
        const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`);
        const first = await new Promise((resolve) => {
          ws.onmessage = (e) => resolve(e.data);
          ws.onerror = () => resolve('error');
        });
        ws.close();
        return { config, first };
      }, server.port);
      assert.deepEqual(opened.config.iceServers[0].urls, ['stun:stun.l.google.com:19302']);
      assert.match(opened.first, /^0\{"sid":/);
      assert.deepEqual(await page.evaluate(() => window.violations), []);
      assert.deepEqual(console.filter((t) => /Content Security Policy/i.test(t)), []);
      // Control: a connection to another origin is refused, so the policy is in force.
      await page.evaluate(() => { try { new WebSocket('ws://localhost:9/'); } catch { /* refused */ } });
      await page.waitForFunction(() => window.violations.length > 0);
      assert.match((await page.evaluate(() => window.violations))[0], /^connect-src ws:\/\/localhost:9/);
    } finally {
      await browser.close();
    }
  });
});
