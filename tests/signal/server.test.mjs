// dropwave-signal in public mode, driven by the stock socket.io client and by raw HTTP/WebSocket.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import WebSocket from 'ws';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startServer, client, closeClients, next, silent, connected, sleep, rawWebSocket, closeCode, rss, underWine } from './helpers.mjs';
import { agentFrom } from './cluster-fixture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const texts = {
  unknown: 'Session not found. Check the code and try again.',
  invalid: 'Invalid session code.',
  already: 'You are already in a session.',
};

const codesSeen = [];

async function room(url, ta, tb) {
  const a = await connected(client(url, ta));
  const b = await connected(client(url, tb));
  a.emit('create-room');
  const [code] = await next(a, 'room-created');
  codesSeen.push(code);
  assert.match(code, /^\d{6}$/);
  b.emit('join-room', code);
  const [joined] = await next(a, 'peer-joined');
  return { a, b, code, joined };
}

function engineUrl(base, query) {
  return `${base}/socket.io/?${new URLSearchParams(query)}`;
}

async function handshake(base) {
  const res = await fetch(engineUrl(base, { EIO: '4', transport: 'polling', t: 'x' }));
  const body = await res.text();
  assert.equal(body[0], '0');
  return JSON.parse(body.slice(1));
}

describe('public mode', () => {
  let server;
  before(async () => {
    server = await startServer(['--mode', 'public', '--max-failed-joins', '4', '--ping-interval', '400', '--ping-timeout', '300',
      '--max-payload', '5000', '--max-packets-per-second', '40', '--handshake-timeout', '1000', '--upgrade-timeout', '500']);
  });
  after(async () => {
    closeClients();
    const code = await server.stop();
    assert.equal(code, 0, 'the stop signal stops cleanly');
    assert.match(server.log(), /stopped/);
    for (const c of codesSeen) assert.ok(!server.log().includes(c), `the log never holds a room code (${c})`);
  });

  const transportCases = [
    ['default options (polling, then the upgrade)', undefined, undefined, 'websocket'],
    ['polling only', ['polling'], ['polling'], 'polling'],
    ['websocket only', ['websocket'], ['websocket'], 'websocket'],
    ['polling creator, websocket joiner', ['polling'], ['websocket'], 'polling'],
  ];
  for (const [name, ta, tb, finalA] of transportCases) {
    it(`pairs and relays every message: ${name}`, async () => {
      const { a, b, joined } = await room(server.url, ta, tb);
      assert.deepEqual(joined, { peerId: b.id });
      if (!ta) await sleep(200);  // let the upgrade finish
      assert.equal(a.io.engine.transport.name, finalA);

      const offer = { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=x:é ✓ "q"\r\n', n: [1, 2.5, -3e-7, null, true] };
      a.emit('offer', { target: joined.peerId, offer });
      assert.deepEqual(await next(b, 'offer-received'), [{ from: a.id, offer }]);
      const answer = { type: 'answer', sdp: 'v=0\r\n' };
      b.emit('answer', { target: a.id, answer });
      assert.deepEqual(await next(a, 'answer-received'), [{ answer }]);
      for (let i = 0; i < 8; i++) {
        const candidate = { candidate: `candidate:${i} 1 udp 2122260223 10.0.0.1 5000${i} typ host`, sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null };
        const [from, to] = i % 2 ? [a, b] : [b, a];
        from.emit('ice-candidate', { target: to.id, candidate });
        assert.deepEqual(await next(to, 'ice-candidate-received'), [{ candidate }]);
      }
      b.disconnect();
      await next(a, 'peer-left');
      a.disconnect();
    });
  }

  it('refuses unknown, malformed and used codes, and a second room', async () => {
    const { a, b, code } = await room(server.url);
    const c = await connected(client(server.url, ['websocket']));
    c.emit('join-room', code);  // good for one join only
    assert.deepEqual(await next(c, 'error-message'), [texts.unknown]);
    assert.ok(await silent(a, 'peer-joined'));
    a.emit('create-room');
    assert.deepEqual(await next(a, 'error-message'), [texts.already]);
    b.emit('join-room', code);
    assert.deepEqual(await next(b, 'error-message'), [texts.already]);

    // Relays that name someone outside the room are dropped.
    const other = await room(server.url, ['websocket'], ['websocket']);
    a.emit('offer', { target: other.b.id, offer: { x: 1 } });
    c.emit('offer', { target: a.id, offer: { x: 1 } });
    assert.ok(await silent(other.b, 'offer-received'));
    assert.ok(await silent(a, 'offer-received', 50));
    closeClients();
  });

  it('slows failed joins per address: past the limit even a live code waits, then gets in', { timeout: 60000 }, async () => {
    // Its own server: the limit is per address and every test client comes from 127.0.0.1.
    // 20 a minute: one failure's worth comes back every 3 s.
    const limited = await startServer(['--max-failed-joins', '20']);
    try {
      const creator = await connected(client(limited.url, ['websocket']));
      creator.emit('create-room');
      const [code] = await next(creator, 'room-created');
      const guesser = await connected(client(limited.url, ['websocket']));
      const wrong = code === '000000' ? '000001' : '000000';
      // Seventeen wrong codes at once, faster than any comes back, then one of each kind.
      const answers = [];
      const answered = new Promise((resolve) => {
        const seen = (text) => { answers.push(text); if (answers.length === 17) { guesser.off('error-message', seen); resolve(); } };
        guesser.on('error-message', seen);
      });
      for (let i = 0; i < 17; i++) guesser.emit('join-room', wrong);
      await answered;
      assert.deepEqual(new Set(answers), new Set([texts.unknown]));
      for (const [guess, text] of [[wrong, texts.unknown], ['12345', texts.invalid], [123456, texts.invalid]]) {
        guesser.emit('join-room', guess);
        assert.deepEqual(await next(guesser, 'error-message'), [text]);
      }
      // Unanswered, as a wrong code would be: nothing tells the live code from a guess.
      guesser.emit('join-room', code);
      // A new connection from the same address is held to the same count.
      const again = await connected(client(limited.url, ['polling']));
      again.emit('join-room', code);
      assert.ok(await silent(creator, 'peer-joined', 300));
      // One failure's worth comes back: the first in line gets in, the code is used up for the second.
      assert.deepEqual(await next(creator, 'peer-joined', 25000), [{ peerId: guesser.id }]);
      assert.deepEqual(await next(again, 'error-message', 5000), [texts.unknown]);
      closeClients();
    } finally {
      await limited.stop();
    }
  });

  it('lets a right code in from a /24 whose neighbours used up its failed joins', { timeout: 60000 }, async () => {
    // The default limits: 10 a minute per address, 30 per /24. Three neighbours spend them all.
    const own = await startServer([]);
    try {
      const from = (address) => client(own.url, ['websocket'], { agent: agentFrom(address) });
      const creator = await connected(client(own.url, ['websocket']));
      creator.emit('create-room');
      const [code] = await next(creator, 'room-created');
      const wrong = code === '000000' ? '000001' : '000000';
      for (const address of ['127.0.0.2', '127.0.0.3', '127.0.0.4']) {
        const guesser = await connected(from(address));
        for (let i = 0; i < 10; i++) {
          guesser.emit('join-room', wrong);
          assert.deepEqual(await next(guesser, 'error-message'), [texts.unknown]);
        }
      }
      // Slowed until the /24 may fail once more (2 s), then in: never refused.
      const joiner = await connected(from('127.0.0.5'));
      joiner.emit('join-room', code);
      const answer = await Promise.race([next(creator, 'peer-joined', 10000), next(joiner, 'error-message', 10000)]);
      assert.deepEqual(answer, [{ peerId: joiner.id }]);
      assert.match(own.log(), /slowed: many failed attempts from 127\.0\.0\.5 or its network/);
      closeClients();
    } finally {
      await own.stop();
    }
  });

  it('keeps a healthy client alive across many pings, polling and websocket', async () => {
    const p = await connected(client(server.url, ['polling']));
    const w = await connected(client(server.url, ['websocket']));
    let disconnects = 0;
    for (const s of [p, w]) s.on('disconnect', () => disconnects++);
    await sleep(2000);  // five ping intervals
    assert.equal(disconnects, 0);
    assert.ok(p.connected && w.connected);
    closeClients();
  });

  it('closes a session that does not answer pings', async () => {
    const ws = new WebSocket(`${server.url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`);
    const got = [];
    ws.on('message', (m) => got.push(m.toString()));
    await new Promise((r) => ws.on('open', r));
    ws.send('40');
    const [code] = await new Promise((r) => ws.on('close', (...args) => r(args)));
    assert.ok(got[0].startsWith('0{'), 'open packet first');
    assert.ok(got.includes('2'), 'was pinged');
    assert.ok(code > 0);
    // Polling: a handshake never followed by a poll is gone after the ping timeout.
    const { sid } = await handshake(server.url);
    await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling', sid }), { method: 'POST', body: '40' });
    await sleep(1200);
    const res = await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling', sid }));
    assert.equal(res.status, 400);
    assert.deepEqual(await res.json(), { code: 1, message: 'Session ID unknown' });
  });

  it('answers the protocol errors and CORS', async () => {
    const cases = [
      [{ EIO: '4', transport: 'carrier-pigeon' }, 'GET', 0, 'Transport unknown'],
      [{ EIO: '4' }, 'GET', 0, 'Transport unknown'],
      [{ EIO: '4', transport: 'polling', sid: 'nope' }, 'GET', 1, 'Session ID unknown'],
      [{ EIO: '4', transport: 'polling' }, 'POST', 2, 'Bad handshake method'],
      [{ EIO: '4', transport: 'websocket' }, 'GET', 3, 'Bad request'],
      [{ EIO: '3', transport: 'polling' }, 'GET', 5, 'Unsupported protocol version'],
      [{ transport: 'polling' }, 'GET', 5, 'Unsupported protocol version'],
    ];
    for (const [query, method, code, message] of cases) {
      const res = await fetch(engineUrl(server.url, query), { method, ...(method === 'POST' ? { body: '40' } : {}) });
      assert.equal(res.status, 400, JSON.stringify(query));
      assert.equal(res.headers.get('content-type'), 'application/json');
      assert.deepEqual(await res.json(), { code, message });
    }
    // The page's origin is echoed with credentials; preflights are answered.
    const origin = 'dropwave://app';
    const res = await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling' }), { headers: { Origin: origin } });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('access-control-allow-origin'), origin);
    assert.equal(res.headers.get('access-control-allow-credentials'), 'true');
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=UTF-8');
    const open = JSON.parse((await res.text()).slice(1));
    assert.deepEqual(Object.keys(open), ['sid', 'upgrades', 'pingInterval', 'pingTimeout', 'maxPayload']);
    assert.deepEqual(open.upgrades, ['websocket']);
    assert.equal(open.pingInterval, 400);
    assert.equal(open.maxPayload, 5000);
    const pre = await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling' }), {
      method: 'OPTIONS',
      headers: { Origin: 'https://elsewhere.example', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), 'https://elsewhere.example');
    assert.equal(pre.headers.get('access-control-allow-credentials'), 'true');
    assert.match(pre.headers.get('access-control-allow-methods'), /POST/);
    assert.equal(pre.headers.get('access-control-allow-headers'), 'content-type');
  });

  it('a second GET or POST while one is in progress is refused and ends the session', async () => {
    const { sid } = await handshake(server.url);
    const url = engineUrl(server.url, { EIO: '4', transport: 'polling', sid });
    const held = fetch(url);
    await sleep(100);
    const second = await fetch(url);
    assert.equal(second.status, 400);
    assert.deepEqual(await second.json(), { code: 3, message: 'Bad request' });
    assert.equal(await (await held).text(), '1', 'the held GET gets the close packet');
    assert.equal((await fetch(url)).status, 400);

    // Likewise a second POST while the body of the first is still coming.
    const other = (await handshake(server.url)).sid;
    const postUrl = engineUrl(server.url, { EIO: '4', transport: 'polling', sid: other });
    const net = await import('node:net');
    const slow = net.connect(new URL(server.url).port, '127.0.0.1');
    await new Promise((r) => slow.on('connect', r));
    slow.write(`POST /socket.io/?EIO=4&transport=polling&sid=${other} HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n40`);
    await sleep(100);
    const overlapping = await fetch(postUrl, { method: 'POST', body: '40' });
    assert.equal(overlapping.status, 400);
    assert.equal((await fetch(postUrl)).status, 400, 'the session is gone');
    slow.destroy();
  });

  it('bad input closes only that connection while a pair carries on', async () => {
    const { a, b } = await room(server.url, ['websocket'], ['polling']);
    const wsUrl = `${server.url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`;
    const badWs = [
      ['not an engine.io packet', (ws) => ws.send('9zzz')],
      ['not a socket.io packet', (ws) => ws.send('42{"a":')],
      ['an event before connect', (ws) => ws.send('42["create-room"]')],
      ['a message over the payload limit', (ws) => ws.send('4' + 'x'.repeat(6000))],
      ['a packet flood', (ws) => { ws.send('40'); for (let i = 0; i < 200; i++) ws.send('42["nothing"]'); }],
      ['a binary frame with JSON nested too deep', (ws) => { ws.send('40'); ws.send('42["x",' + '['.repeat(100) + ']'.repeat(100) + ']'); }],
    ];
    for (const [what, attack] of badWs) {
      const ws = new WebSocket(wsUrl);
      await new Promise((r) => ws.on('open', r));
      const closed = new Promise((r) => ws.on('close', (code) => r(code)));
      attack(ws);
      const code = await Promise.race([closed, sleep(2000).then(() => 'still open')]);
      assert.notEqual(code, 'still open', what);
    }
    // Polling: a malformed body is refused with 400 and the session is gone.
    for (const body of ['9', '4', '40\x1e\x1e', 'b!!!!']) {
      const { sid } = await handshake(server.url);
      const url = engineUrl(server.url, { EIO: '4', transport: 'polling', sid });
      const res = await fetch(url, { method: 'POST', body });
      assert.equal(res.status, 400, JSON.stringify(body));
      assert.equal((await fetch(url)).status, 400);
    }
    {
      const { sid } = await handshake(server.url);
      const res = await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling', sid }), { method: 'POST', body: '4' + 'x'.repeat(6000) });
      assert.equal(res.status, 413);
    }
    // Garbage that is not HTTP at all.
    const net = await import('node:net');
    const sock = net.connect(new URL(server.url).port, '127.0.0.1');
    sock.write('\x00\x01 NOT HTTP\r\n\r\n');
    const reply = await new Promise((r) => { let d = ''; sock.on('data', (c) => { d += c; }); sock.on('close', () => r(d)); });
    assert.match(reply, /^HTTP\/1\.1 400/);

    // The pair never noticed.
    a.emit('offer', { target: b.id, offer: { ok: true } });
    assert.deepEqual(await next(b, 'offer-received'), [{ from: a.id, offer: { ok: true } }]);
    assert.ok(a.connected && b.connected);
    closeClients();
  });

  it('refuses a namespace it does not serve, and times out a silent handshake and upgrade', async () => {
    const s = client(`${server.url}/admin`, ['websocket']);
    const [err] = await next(s, 'connect_error');
    assert.equal(err.message, 'Invalid namespace');
    s.disconnect();

    // No socket.io connect within the handshake timeout.
    const ws = new WebSocket(`${server.url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`);
    ws.on('message', (m) => { if (m.toString() === '2') ws.send('3'); });  // alive, just never connects
    const t0 = Date.now();
    await new Promise((r) => ws.on('close', r));
    assert.ok(Date.now() - t0 >= 900);

    // A connection that never sends a request is dropped after the same timeout.
    const net = await import('node:net');
    const mute = net.connect(new URL(server.url).port, '127.0.0.1');
    const t1 = Date.now();
    await new Promise((r) => mute.on('close', r));
    assert.ok(Date.now() - t1 >= 900 && Date.now() - t1 < 3000);

    // A probe that never sends the upgrade packet is dropped; the polling session lives on.
    const { sid } = await handshake(server.url);
    await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling', sid }), { method: 'POST', body: '40' });
    const probe = new WebSocket(`${server.url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
    const got = [];
    probe.on('message', (m) => got.push(m.toString()));
    await new Promise((r) => probe.on('open', r));
    probe.send('2probe');
    await new Promise((r) => probe.on('close', r));
    assert.deepEqual(got, ['3probe']);
    const res = await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling', sid }));
    assert.equal(res.status, 200);
    assert.match(await res.text(), /^40\{"sid":"[\w-]{20}"\}/);
  });

  it('caps connections per address', async () => {
    const capped = await startServer(['--max-connections-per-address', '2']);
    try {
      const net = await import('node:net');
      const port = new URL(capped.url).port;
      const open = [];
      for (let i = 0; i < 3; i++) {
        const s = net.connect(port, '127.0.0.1');
        await new Promise((r) => s.on('connect', r));
        open.push(s);
      }
      const closed = await Promise.race([new Promise((r) => open[2].on('close', () => r(true))), sleep(1000).then(() => false)]);
      assert.ok(closed, 'the third connection is closed at once');
      assert.ok(!open[0].destroyed && !open[1].destroyed);
      for (const s of open) s.destroy();
      // The log is written from its own thread: wait for the line rather than read it at once.
      for (let i = 0; i < 50 && !/refused: too many connections/.test(capped.log()); i++) await sleep(100);
      assert.match(capped.log(), /refused: too many connections/);
    } finally {
      await capped.stop();
    }
  });
});

describe('public mode under hostile clients', () => {
  const servers = [];
  async function own(args) {
    const s = await startServer(args);
    servers.push(s);
    return s;
  }
  after(async () => {
    closeClients();
    // Every server is stopped before any status is judged, so that none outlives the file.
    const codes = [];
    for (const s of servers) codes.push(await s.stop());
    servers.forEach((s, i) => assert.equal(codes[i], 0, s.log().slice(-2000)));
  });

  // Text frames from the server, skipping its pings; null once the connection closed.
  async function nextText(ws) {
    for (;;) {
      const f = await ws.next();
      if (!f) return null;
      if (f.opcode !== 1) return f;
      const t = f.payload.toString();
      if (t !== '2') return t;
    }
  }

  it('counts sessions per address, not only connections, and blind pongs keep nothing alive', async () => {
    const server = await own(['--max-connections-per-address', '3', '--ping-interval', '300', '--ping-timeout', '200']);
    const sids = [];
    for (let i = 0; i < 3; i++) sids.push((await handshake(server.url)).sid);
    // Each handshake's connection is closed again, yet the sessions count.
    const refused = await fetch(engineUrl(server.url, { EIO: '4', transport: 'polling' }), { headers: { Connection: 'close' } });
    assert.equal(refused.status, 403);
    assert.deepEqual(await refused.json(), { code: 4, message: 'Forbidden' });
    const ws = await rawWebSocket(server.url);
    assert.match(await ws.response(), /^HTTP\/1\.1 403/);
    ws.destroy();
    // The log is written from its own thread: wait for the line rather than read it at once.
    for (let i = 0; i < 50 && !/refused: too many sessions/.test(server.log()); i++) await sleep(100);
    assert.match(server.log(), /refused: too many sessions/);

    // Pongs that answer no ping the client has seen: the session still ends on the ping timeout,
    // and its place is free again.
    const url = engineUrl(server.url, { EIO: '4', transport: 'polling', sid: sids[0] });
    assert.equal((await fetch(url, { method: 'POST', body: '40' })).status, 200);
    let gone = false;
    for (let i = 0; i < 40 && !gone; i++) {
      const res = await fetch(url, { method: 'POST', body: '3' });
      gone = res.status === 400;
      await res.arrayBuffer();
      await sleep(50);
    }
    assert.ok(gone, 'the session ended although it kept sending pongs');
    const again = await handshake(server.url);
    assert.ok(again.sid);
  });

  it('refuses chunked bodies: an endless chunk extension leaves the server\'s memory flat', async () => {
    const server = await own([]);
    const { sid } = await handshake(server.url);
    const before = rss(server.proc.pid);
    const net = await import('node:net');
    const attack = async () => {
      const sock = net.connect(server.port, '127.0.0.1');
      await new Promise((r) => sock.on('connect', r));
      sock.on('error', () => {});
      let closedByServer = false;
      const closed = new Promise((r) => sock.on('close', () => { closedByServer = true; r(); }));
      sock.write(`POST /socket.io/?EIO=4&transport=polling&sid=${sid} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;`);
      const junk = Buffer.alloc(1 << 16, 'a');
      for (let sent = 0; sent < 64 << 20 && !closedByServer; sent += junk.length) {
        if (!sock.write(junk)) await Promise.race([new Promise((r) => sock.once('drain', r)), closed]);
      }
      if (!closedByServer) await Promise.race([new Promise((r) => sock.end(r)), closed]);  // all of it is out
      const grown = rss(server.proc.pid) - before;
      sock.destroy();
      return { closedByServer, grown };
    };
    const results = await Promise.all([attack(), attack()]);
    for (const { grown } of results) assert.ok(grown < 8 << 20, `RSS grew by ${grown >> 20} MiB`);
    // The server answers 400 and closes; the answer itself may be lost to the reset that the unread
    // junk causes, so the close is what counts.
    assert.deepEqual(results.map((r) => r.closedByServer), [true, true]);
    // The server is fine.
    assert.ok((await handshake(server.url)).sid);
  });

  it('keeps serving while nobody reads its log', async () => {
    const server = await own(['--max-connections-per-address', '100000']);
    server.proc.stderr.pause();  // the pipe fills and stays full
    // Handshakes pipelined on a few connections: one log line each, far more than the pipe holds.
    const net = await import('node:net');
    const request = 'GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\n\r\n';
    const answered = await Promise.all(Array.from({ length: 4 }, async () => {
      const sock = net.connect(server.port, '127.0.0.1');
      await new Promise((r) => sock.on('connect', r));
      let got = '';
      let count = 0;
      const done = new Promise((resolve) => {
        const timer = setTimeout(resolve, 10000);
        sock.on('data', (d) => {
          got += d;
          count = got.split('HTTP/1.1 200 OK').length - 1;
          if (count === 1500) { clearTimeout(timer); resolve(); }
        });
      });
      sock.write(request.repeat(1500));
      await done;
      sock.destroy();
      return count;
    }));
    assert.deepEqual(answered, [1500, 1500, 1500, 1500]);
    const { a, b } = await room(server.url, ['websocket'], ['polling']);
    a.emit('offer', { target: b.id, offer: { ok: 1 } });
    assert.deepEqual(await next(b, 'offer-received'), [{ from: a.id, offer: { ok: 1 } }]);
    closeClients();
    server.proc.stderr.resume();
    const deadline = Date.now() + 10000;
    while (!/\d+ log lines dropped/.test(server.log()) && Date.now() < deadline) await sleep(50);
    assert.match(server.log(), /\d+ log lines dropped/);
  });

  for (const signal of underWine ? ['SIGINT'] : ['SIGTERM', 'SIGHUP']) {
    it(`${signal} closes every client with 1001 and tells no partner that its peer left`, async () => {
      const server = await startServer([]);
      const { a, b } = await room(server.url, ['websocket'], ['polling']);
      const left = [];
      for (const s of [a, b]) s.on('peer-left', () => left.push(s.id));
      const raw = await rawWebSocket(server.url);
      assert.match(await nextText(raw), /^0\{/);
      raw.text('40');
      assert.match(await nextText(raw), /^40\{/);
      const gone = Promise.all([next(a, 'disconnect', 5000), next(b, 'disconnect', 5000)]);
      server.proc.kill(signal);
      const closing = await nextText(raw);
      assert.equal(closeCode(closing), 1001);
      raw.send(8, closing.payload);  // as a client answers
      assert.equal(await raw.next(), null, 'then the connection ends');
      await gone;
      assert.equal(await server.exited(), 0);
      assert.deepEqual(left, []);
      assert.match(server.log(), new RegExp(`stopping on ${signal}`));
      closeClients();
    });
  }

  it('answers the WebSocket and Engine.IO protocol cases', async () => {
    const server = await own([]);
    async function connectedRaw() {
      const ws = await rawWebSocket(server.url);
      assert.match(await nextText(ws), /^0\{/);
      ws.text('40');
      assert.match(await nextText(ws), /^40\{/);
      return ws;
    }
    const code = (n) => Buffer.from([n >> 8, n & 0xff]);
    const cases = [
      // [what, frames to send, close code expected back]
      ['a close frame is answered with the same code', [[8, Buffer.concat([code(1000), Buffer.from('bye')])]], 1000],
      ['an application close code is echoed', [[8, code(4321)]], 4321],
      ['invalid UTF-8 in a text frame', [[1, Buffer.from([0x34, 0x32, 0xc3, 0x28])]], 1007],
      ['invalid UTF-8 across fragments', [[1, Buffer.from([0x34, 0xe2, 0x82]), false], [0, Buffer.from([0x28])]], 1007],
      ['a surrogate encoded in UTF-8', [[1, Buffer.from([0x34, 0xed, 0xa0, 0x80])]], 1007],
      ['a close frame with invalid UTF-8 in its reason', [[8, Buffer.concat([code(1000), Buffer.from([0xff])])]], 1007],
      ['a close frame with a one-byte body', [[8, Buffer.from([3])]], 1002],
      ['a close frame with a reserved code', [[8, code(1005)]], 1002],
      ['a ping from the client (only servers ping in protocol 4)', [[1, Buffer.from('2')]], 1002],
    ];
    for (const [what, frames, expected] of cases) {
      const ws = await connectedRaw();
      for (const [opcode, payload, fin] of frames) ws.send(opcode, payload, fin ?? true);
      const reply = await nextText(ws);
      assert.equal(closeCode(reply), expected, what);
      assert.equal(await ws.next(), null, `${what}: then the connection ends`);
    }
    // An empty close frame is answered with an empty one.
    const ws = await connectedRaw();
    ws.send(8);
    const reply = await ws.next();
    assert.equal(reply.opcode, 8);
    assert.equal(reply.payload.length, 0);
  });

  it('acknowledges events that ask for it and relays lone surrogates unchanged', async () => {
    const server = await own([]);
    for (const [ta, tb] of [[['websocket'], ['polling']], [['polling'], ['websocket']]]) {
      const { a, b } = await room(server.url, ta, tb);
      const relayed = next(b, 'offer-received');
      const acked = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no acknowledgement')), 3000);
        a.emit('offer', { target: b.id, offer: { sdp: 'x' } }, (...args) => { clearTimeout(timer); resolve(args); });
      });
      assert.deepEqual(acked, []);
      await relayed;
      // What JSON.stringify writes for strings that hold half a surrogate pair.
      const odd = { sdp: 'a\ud800b', tail: '\udc00', pair: '\ud83d\ude00', both: '\udbff\ud800\udc00', escaped: '\\ud800' };
      a.emit('offer', { target: b.id, offer: odd });
      assert.deepEqual(await next(b, 'offer-received'), [{ from: a.id, offer: odd }]);
      b.emit('answer', { target: a.id, answer: odd });
      assert.deepEqual(await next(a, 'answer-received'), [{ answer: odd }]);
      assert.ok(a.connected && b.connected);
      closeClients();
    }
  });

  it('ends an unjoined code after its lifetime and tells its creator', async () => {
    const server = await own(['--code-lifetime', '300']);
    const a = await connected(client(server.url, ['websocket']));
    a.emit('create-room');
    const [code] = await next(a, 'room-created');
    assert.deepEqual(await next(a, 'error-message'), ['Your session code has expired. Create a new one.']);
    const b = await connected(client(server.url, ['polling']));
    b.emit('join-room', code);
    assert.deepEqual(await next(b, 'error-message'), [texts.unknown]);
    // The creator may make a new one, which works as any other.
    a.emit('create-room');
    const [fresh] = await next(a, 'room-created');
    b.emit('join-room', fresh);
    assert.deepEqual(await next(a, 'peer-joined'), [{ peerId: b.id }]);
    closeClients();
  });
});

// Guessers from several IPv6 /64s: a network namespace of our own whose loopback holds addresses
// in two /48s; a client reaching the server through one of them also comes from it.
const netnsSkip = underWine ? 'a Windows build under Wine does not run inside a Linux network namespace'
  : process.getuid?.() === 0 ? false : 'needs root for a network namespace';
describe('public mode: failed joins per /48', { skip: netnsSkip }, () => {
  const ns = `dwg${process.pid}`;
  const addresses = ['fd00:5:1:1::1', 'fd00:5:1:2::1', 'fd00:5:1:3::1', 'fd00:5:2:1::1'];  // the last in another /48
  const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' });
  let server;
  const clients = [];
  before(async () => {
    try { ip('netns', 'del', ns); } catch { /* not there */ }
    ip('netns', 'add', ns);
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    for (const a of addresses) ip('-n', ns, 'addr', 'add', `${a}/64`, 'dev', 'lo', 'nodad');
    server = await startServer(['--max-failed-joins', '2', '--max-failed-joins-per-network', '3'],
      { bind: '::', wrap: ['ip', 'netns', 'exec', ns] });
  });
  after(async () => {
    for (const c of clients) c.kill();
    const code = server ? await server.stop() : 0;
    try { ip('netns', 'del', ns); } catch { /* gone */ }
    assert.equal(code, 0);
  });

  // The stock client inside the namespace: commands in, events out, one JSON line each.
  function guesser(address) {
    const proc = spawn('ip', ['netns', 'exec', ns, process.execPath, path.join(here, 'netns-client.mjs'),
      `http://[${address}]:${server.port}`, 'websocket'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const got = [];  // lines not taken yet
    let wake = () => {};
    readline.createInterface({ input: proc.stdout }).on('line', (line) => { got.push(JSON.parse(line)); wake(); });
    const c = {
      // The event's arguments, dropping what came before it; null when it has not come within ms.
      async next(event, ms = 10000) {
        const deadline = Date.now() + ms;
        for (;;) {
          const i = got.findIndex((msg) => msg.event === event);
          if (i >= 0) return got.splice(0, i + 1)[i].args;
          if (proc.exitCode !== null) throw new Error(`client ended before "${event}"`);
          const left = deadline - Date.now();
          if (left <= 0) return null;
          await new Promise((resolve) => { wake = resolve; setTimeout(resolve, left); });
        }
      },
      // The join's error text; null while it is held back.
      async join(code, ms) {
        proc.stdin.write(JSON.stringify({ emit: 'join-room', arg: code }) + '\n');
        return (await c.next('error-message', ms))?.[0] ?? null;
      },
      kill() { if (proc.exitCode === null) proc.kill('SIGKILL'); },
    };
    clients.push(c);
    return c;
  }

  it('slows a /48 that has used up its failed joins, whichever /64 asks', { timeout: 30000 }, async () => {
    const [a, b, c, other] = addresses.map(guesser);
    await Promise.all([a, b, c, other].map((g) => g.next('connect')));
    assert.equal(await a.join('100001'), texts.unknown);
    assert.equal(await a.join('100002'), texts.unknown);
    assert.equal(await a.join('100003', 500), null, 'the /64 has had its two: slowed');
    assert.equal(await b.join('100004'), texts.unknown, 'another /64 of the /48 may try');
    assert.equal(await c.join('100005', 500), null, 'the /48 has had its three: slowed');
    assert.equal(await other.join('100006'), texts.unknown, 'another /48 is not affected');
    assert.match(server.log(), /slowed: many failed attempts from fd00:5:1:3::\/64/);
  });
});
