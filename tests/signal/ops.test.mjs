// dropwave-signal for operators: TLS with the stock client, trusted proxies, /healthz and /metrics,
// settings from the environment, JSON log lines.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startServer, serverBinary, client, closeClients, next, connected, silent } from './helpers.mjs';

// GET over http or https: { status, type, body }.
function get(url, { ca, headers } = {}) {
  const lib = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    lib.get(url, { ca, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    }).on('error', reject);
  });
}

// The samples of a Prometheus text exposition, checked line by line: { 'name{labels}': value }.
function parseMetrics(text) {
  const samples = {};
  const typed = new Set();
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const type = /^# TYPE (\w+) (counter|gauge)$/.exec(line);
    if (type) {
      assert.ok(!typed.has(type[1]), `one TYPE line for ${type[1]}`);
      typed.add(type[1]);
      continue;
    }
    if (/^# HELP \w+ .+$/.test(line)) continue;
    const m = /^(\w+)(\{\w+="[^"\\\n]*"(?:,\w+="[^"\\\n]*")*\})? (-?\d+(?:\.\d+)?(?:e[+-]?\d+)?|NaN|[+-]Inf)$/.exec(line);
    assert.ok(m, `a well-formed sample line: ${JSON.stringify(line)}`);
    assert.ok(typed.has(m[1]), `${m[1]} comes after its TYPE line`);
    samples[m[1] + (m[2] || '')] = Number(m[3]);
  }
  return samples;
}

// The log is written by a thread of its own: wait for a line to show up.
async function logShows(server, pattern, ms = 3000) {
  const deadline = Date.now() + ms;
  while (!pattern.test(server.log()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.match(server.log(), pattern);
}

// Create, join and one relay; resolves with both clients.
async function pairUp(url, options = {}, transports = [undefined, undefined]) {
  const a = await connected(client(url, transports[0], options));
  const b = await connected(client(url, transports[1], options));
  a.emit('create-room');
  const [code] = await next(a, 'room-created');
  b.emit('join-room', code);
  const [{ peerId }] = await next(a, 'peer-joined');
  a.emit('offer', { target: peerId, offer: { type: 'offer', sdp: 'v=0' } });
  const [got] = await next(b, 'offer-received');
  assert.deepEqual(got.offer, { type: 'offer', sdp: 'v=0' });
  return { a, b };
}

describe('TLS', () => {
  let dir;
  let server;
  let ca;
  let otherCa;
  before(async () => {
    // A test CA and a server certificate it signs for 127.0.0.1; another CA the client does not trust.
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-tls-'));
    const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
    for (const name of ['ca', 'other-ca']) {
      openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.pem`,
        '-days', '2', '-subj', `/CN=Dropwave test ${name}`);
    }
    fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
    openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf');
    ca = fs.readFileSync(path.join(dir, 'ca.pem'));
    otherCa = fs.readFileSync(path.join(dir, 'other-ca.pem'));
    server = await startServer(['--tls-cert', path.join(dir, 'server.pem'), '--tls-key', path.join(dir, 'server.key')]);
    server.url = server.url.replace('http:', 'https:');
  });
  after(async () => {
    closeClients();
    if (server) assert.equal(await server.stop(), 0);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('the stock client pairs over https polling upgraded to wss, and over wss alone', async () => {
    const { a, b } = await pairUp(server.url, { ca }, [undefined, ['websocket']]);
    // The default transports: polling first, then the upgrade to a WebSocket over TLS.
    if (a.io.engine.transport.name !== 'websocket') await new Promise((r) => a.io.engine.once('upgrade', r));
    assert.equal(a.io.engine.transport.name, 'websocket');
    // A message over several TLS records and reads arrives whole.
    const sdp = 'a=candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host\r\n'.repeat(1200);
    a.emit('ice-candidate', { target: b.id, candidate: { candidate: sdp } });
    const [got] = await next(b, 'ice-candidate-received');
    assert.equal(got.candidate.candidate, sdp);
    const b2 = await connected(client(server.url, ['websocket'], { ca }));
    b2.emit('join-room', '000000');
    const [text] = await next(b2, 'error-message');
    assert.match(text, /not found/);
    await logShows(server, /listening on \S+ \(public mode, TLS\)/);
  });

  it('a client trusting another CA refuses the certificate; plain http to the TLS port gets nowhere', async () => {
    for (const [url, options] of [[server.url, { ca: otherCa }], [server.url, {}], [server.url.replace('https:', 'http:'), {}]]) {
      const socket = client(url, undefined, options);
      const [err] = await next(socket, 'connect_error', 5000);
      assert.ok(err, `${url} ${options.ca ? 'with the other CA' : ''} fails`);
    }
    const health = await get(`${server.url}/healthz`, { ca });
    assert.equal(health.status, 200);
  });

  it('a certificate and key that do not belong together, or a missing file, stop the start with a clear error', () => {
    const cases = [
      [['--tls-cert', path.join(dir, 'other-ca.pem'), '--tls-key', path.join(dir, 'server.key')], /cannot use the key .*mismatch|does not match/],
      [['--tls-cert', path.join(dir, 'missing.pem'), '--tls-key', path.join(dir, 'server.key')], /cannot use the certificate/],
      [['--tls-cert', path.join(dir, 'server.pem')], /--tls-cert and --tls-key go together/],
    ];
    for (const [args, expected] of cases) {
      let failure;
      try {
        execFileSync(serverBinary, ['--port', '0', ...args], { stdio: 'pipe' });
      } catch (e) {
        failure = e;
      }
      assert.ok(failure && failure.status !== 0, `${args.join(' ')} fails`);
      assert.match(failure.stderr.toString(), expected);
    }
  });
});

describe('healthz and metrics', () => {
  let server;
  before(async () => {
    server = await startServer(['--max-failed-joins', '2']);
  });
  after(async () => {
    closeClients();
    await server.stop();
  });

  it('/healthz answers ok; /metrics counts what happened, in the exposition format', async () => {
    const health = await get(`${server.url}/healthz`);
    assert.deepEqual([health.status, health.body], [200, 'ok\n']);
    const { a, b } = await pairUp(server.url);
    b.emit('answer', { target: a.id, answer: { type: 'answer', sdp: 'v=0' } });
    await next(a, 'answer-received');
    const c = await connected(client(server.url, ['websocket']));
    for (const code of ['12', '999999']) {
      c.emit('join-room', code);
      await next(c, 'error-message');
    }
    // The address has had its two: the next join is slowed, left unanswered for now.
    c.emit('join-room', '999998');
    assert.ok(await silent(c, 'error-message', 200));
    const d = await connected(client(server.url));
    d.emit('create-room');
    await next(d, 'room-created');

    const res = await get(`${server.url}/metrics`);
    assert.equal(res.status, 200);
    assert.equal(res.type, 'text/plain; version=0.0.4; charset=utf-8');
    const m = parseMetrics(res.body);
    assert.equal(m.dropwave_signal_rooms_created_total, 2);
    assert.equal(m.dropwave_signal_pairs_made_total, 1);
    assert.equal(m.dropwave_signal_pairs, 1);
    assert.equal(m.dropwave_signal_rooms, 1, 'the unjoined code');
    assert.equal(m.dropwave_signal_relayed_messages_total, 2);
    assert.equal(m['dropwave_signal_joins_failed_total{reason="malformed"}'], 1);
    assert.equal(m['dropwave_signal_joins_failed_total{reason="unknown"}'], 1);
    assert.equal(m.dropwave_signal_joins_slowed_total, 1);
    assert.equal(m.dropwave_signal_joins_waiting, 1);
    assert.equal(m['dropwave_signal_sessions{transport="websocket"}'] + m['dropwave_signal_sessions{transport="polling"}'], 4);
    assert.equal(m.dropwave_signal_sessions_opened_total, 4);
    assert.ok(m.dropwave_signal_connections >= 1);
    assert.ok(!('dropwave_signal_redis_up' in m), 'no Redis configured: no Redis gauge');

    a.disconnect();
    await next(b, 'peer-left');
    assert.equal(parseMetrics((await get(`${server.url}/metrics`)).body).dropwave_signal_pairs, 0);
  });
});

describe('trusted proxies and metrics access', () => {
  const servers = [];
  after(async () => {
    closeClients();
    for (const s of servers) await s.stop();
  });
  const start = async (args, env) => {
    const s = await startServer(args, { env });
    servers.push(s);
    return s;
  };
  const failJoins = async (url, forwardedFor, n) => {
    const texts = [];
    for (let i = 0; i < n; i++) {
      const c = await connected(client(url, undefined, { extraHeaders: { 'X-Forwarded-For': forwardedFor } }));
      c.emit('join-room', '000000');
      texts.push(await next(c, 'error-message', 1000).then(([text]) => text, () => slowed));
      c.disconnect();
    }
    return texts;
  };
  // Past the limit a join is slowed: no answer for now.
  const slowed = 'no answer yet';

  it('from a trusted proxy the right-most untrusted X-Forwarded-For address counts; elsewhere the header is ignored', async () => {
    const trusted = await start(['--trusted-proxy', '10.9.0.0/16,127.0.0.1', '--max-failed-joins', '2']);
    // A spoofed left-most entry and a trusted hop on the right: 203.0.113.7 is the client.
    const chain = '192.0.2.1, 203.0.113.7, 10.9.1.1';
    let texts = await failJoins(trusted.url, chain, 3);
    assert.equal(texts[2], slowed);
    await logShows(trusted, /session \d+ opened from 203\.0\.113\.7/);
    assert.doesNotMatch(trusted.log(), /opened from (192\.0\.2\.1|10\.9\.1\.1|127\.0\.0\.1)/);
    // Another client behind the same proxy is not held back by the first one's failures.
    texts = await failJoins(trusted.url, '198.51.100.9', 1);
    assert.notEqual(texts[0], slowed);
    // The proxy does not pass /metrics on to a public client; loopback itself may still read it.
    assert.equal((await get(`${trusted.url}/metrics`, { headers: { 'X-Forwarded-For': '203.0.113.7' } })).status, 403);
    assert.equal((await get(`${trusted.url}/metrics`)).status, 200);

    const untrusted = await start(['--max-failed-joins', '2']);
    texts = await failJoins(untrusted.url, '203.0.113.7', 2);
    texts.push(...await failJoins(untrusted.url, '198.51.100.9', 1));
    assert.equal(texts[2], slowed, 'both count under the connection\'s own address');
    assert.doesNotMatch(untrusted.log(), /203\.0\.113\.7|198\.51\.100\.9/);
  });

  it('settings come from DROPWAVE_SIGNAL_* variables, flags win; JSON log lines', async () => {
    const env = { DROPWAVE_SIGNAL_METRICS_ALLOW: 'none', DROPWAVE_SIGNAL_LOG_FORMAT: 'json' };
    const closed = await start([], env);
    assert.equal((await get(`${closed.url}/metrics`)).status, 403);
    const open = await start(['--metrics-allow', '127.0.0.0/8'], env);
    assert.equal((await get(`${open.url}/metrics`)).status, 200);
    const c = await connected(client(open.url));
    c.emit('create-room');
    await next(c, 'room-created');
    await logShows(open, /"room":1/);
    const lines = open.log().trim().split('\n').map((l) => JSON.parse(l));
    for (const l of lines) {
      assert.match(l.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.ok(['info', 'warning', 'error'].includes(l.level));
      assert.equal(typeof l.message, 'string');
    }
    const opened = lines.find((l) => /opened from/.test(l.message));
    assert.equal(opened.address, '127.0.0.1');
    assert.equal(typeof opened.session, 'number');
    assert.ok(lines.some((l) => l.room === 1 && /created/.test(l.message)));

    let failure;
    try {
      execFileSync(serverBinary, [], { stdio: 'pipe', env: { ...process.env, DROPWAVE_SIGNAL_PING_INTERVAL: 'soon' } });
    } catch (e) {
      failure = e;
    }
    assert.equal(failure?.status, 2);
    assert.match(failure.stderr.toString(), /DROPWAVE_SIGNAL_PING_INTERVAL: not a valid number/);
  });
});

describe('version', () => {
  it('--version prints the version the window reports and exits 0, even after other options', () => {
    const host = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '../../host/src/main/app_config.hpp'), 'utf8');
    const windowVersion = /version = "([^"]+)"/.exec(host)[1];
    for (const args of [['--version'], ['--port', '0', '--version']]) {
      assert.equal(execFileSync(serverBinary, args, { encoding: 'utf8' }), `dropwave-signal ${windowVersion}\n`);
    }
  });
});
