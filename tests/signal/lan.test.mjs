// dropwave-signal in lan mode: the server and its sharer live in a network namespace of our own,
// so that remote clients (this process) really come from another address.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { io } from 'socket.io-client';
import { startServer, client, closeClients, next, silent } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ns = `dwsig${process.pid}`;
const vethHost = `dws${process.pid % 100000}h`;
const vethNs = `dws${process.pid % 100000}n`;
const subnet = `10.213.${process.pid % 250}`;
const hostIp = `${subnet}.1`;
const nsIp = `${subnet}.2`;

function ip(...args) {
  execFileSync('ip', args, { stdio: 'pipe' });
}

function setUpNamespace() {
  try {
    ip('netns', 'add', ns);
    ip('link', 'add', vethHost, 'type', 'veth', 'peer', 'name', vethNs);
    ip('link', 'set', vethNs, 'netns', ns);
    ip('addr', 'add', `${hostIp}/30`, 'dev', vethHost);
    ip('link', 'set', vethHost, 'up');
    ip('netns', 'exec', ns, 'ip', 'addr', 'add', `${nsIp}/30`, 'dev', vethNs);
    ip('netns', 'exec', ns, 'ip', 'link', 'set', vethNs, 'up');
    ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up');
    return true;
  } catch {
    return false;
  }
}

function tearDownNamespace() {
  try { ip('link', 'del', vethHost); } catch { /* already gone with the namespace */ }
  try { ip('netns', 'del', ns); } catch { /* never made */ }
}

// A client inside the namespace, reaching the server over its loopback.
function localClient(port, transports = 'polling,websocket', extra = null) {
  const proc = spawn('ip', ['netns', 'exec', ns, process.execPath, path.join(here, 'netns-client.mjs'),
    `http://127.0.0.1:${port}`, transports, ...(extra ? [JSON.stringify(extra)] : [])], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const seen = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    const i = waiting.findIndex((w) => w.event === msg.event);
    if (i >= 0) waiting.splice(i, 1)[0].resolve(msg.args);
    else seen.push(msg);
  });
  return {
    proc,
    next(event, ms = 4000) {
      const i = seen.findIndex((m) => m.event === event);
      if (i >= 0) return Promise.resolve(seen.splice(i, 1)[0].args);
      return new Promise((resolve, reject) => {
        const w = { event, resolve };
        waiting.push(w);
        setTimeout(() => {
          const k = waiting.indexOf(w);
          if (k >= 0) { waiting.splice(k, 1); reject(new Error(`sharer: no "${event}"`)); }
        }, ms);
      });
    },
    emit(event, arg) { proc.stdin.write(JSON.stringify({ emit: event, arg }) + '\n'); },
    disconnect() { proc.stdin.write(JSON.stringify({ disconnect: true }) + '\n'); },
    kill() { if (proc.exitCode === null) proc.kill('SIGKILL'); },
  };
}

const canRun = process.getuid?.() === 0;

describe('lan mode', { skip: canRun ? false : 'needs root for a network namespace' }, () => {
  let server;
  let remoteUrl;
  const locals = [];
  before(async () => {
    tearDownNamespace();
    assert.ok(setUpNamespace(), 'network namespace set up');
    server = await startServer(['--mode', 'lan'], { bind: '0.0.0.0', wrap: ['ip', 'netns', 'exec', ns] });
    remoteUrl = `http://${nsIp}:${server.port}`;
  });
  after(async () => {
    closeClients();
    for (const l of locals) l.kill();
    if (server) assert.equal(await server.stop(), 0);
    tearDownNamespace();
  });

  async function remote(transports) {
    const s = client(remoteUrl, transports);
    const result = await Promise.race([next(s, 'server-ready').then(() => 'ready'), next(s, 'connect_error').then(([e]) => e.message)]);
    return { s, result };
  }

  it('refuses a remote while nobody shares', async () => {
    const { result } = await remote(['websocket']);
    assert.equal(result, 'No device is sharing here.');
  });

  it('pairs the loopback sharer with one remote, relays within the pair, refuses the rest', async () => {
    const sharer = localClient(server.port);
    locals.push(sharer);
    await sharer.next('server-ready');
    const [sharerId] = await sharer.next('connect');

    const second = localClient(server.port, 'websocket');
    locals.push(second);
    assert.deepEqual(await second.next('connect_error'), ['This device is already sharing.']);

    const r1 = await remote(['polling']);
    assert.equal(r1.result, 'ready');
    assert.deepEqual(await sharer.next('peer-joined'), [{ peerId: r1.s.id, address: hostIp }]);
    const busy = await remote(['websocket']);
    assert.equal(busy.result, 'This device is already in a session.');

    const offer = { type: 'offer', sdp: 'v=0\r\n' };
    sharer.emit('offer', { target: r1.s.id, offer });
    assert.deepEqual(await next(r1.s, 'offer-received'), [{ from: sharerId, offer }]);
    r1.s.emit('answer', { target: sharerId, answer: { type: 'answer', sdp: 'a' } });
    assert.deepEqual(await sharer.next('answer-received'), [{ answer: { type: 'answer', sdp: 'a' } }]);
    const candidate = { candidate: 'candidate:1 1 udp 1 10.0.0.2 9 typ host', sdpMid: '0', sdpMLineIndex: 0 };
    r1.s.emit('ice-candidate', { target: sharerId, candidate });
    assert.deepEqual(await sharer.next('ice-candidate-received'), [{ candidate }]);
    sharer.emit('ice-candidate', { target: r1.s.id, candidate });
    assert.deepEqual(await next(r1.s, 'ice-candidate-received'), [{ candidate }]);
    // Rooms do not exist here; a relay naming anyone else is dropped.
    r1.s.emit('create-room');
    assert.ok(await silent(r1.s, 'room-created'));
    r1.s.emit('offer', { target: 'someone-else', offer });
    await assert.rejects(sharer.next('offer-received', 300));

    // The remote leaves: the sharer hears it and is free for the next one.
    r1.s.disconnect();
    await sharer.next('peer-left');
    const r2 = await remote(['websocket']);
    assert.equal(r2.result, 'ready');
    assert.deepEqual(await sharer.next('peer-joined'), [{ peerId: r2.s.id, address: hostIp }]);
    // The sharer leaves: the remote hears it, and nobody shares any more.
    sharer.disconnect();
    await next(r2.s, 'peer-left');
    const r3 = await remote(['polling']);
    assert.equal(r3.result, 'No device is sharing here.');
    closeClients();
  });

  it('with a seat secret, only the secret takes the seat and foreign pages are refused', async () => {
    const secret = 'f00d'.repeat(16);
    const guarded = await startServer(['--mode', 'lan'],
      { bind: '0.0.0.0', wrap: ['ip', 'netns', 'exec', ns], env: { DROPWAVE_LAN_SEAT_SECRET: secret } });
    const page = { auth: { seat: secret }, extraHeaders: { Origin: 'dropwave://app' } };
    const refusal = async (transports, extra) => {
      const c = localClient(guarded.port, transports, extra);
      locals.push(c);
      return (await c.next('connect_error'))[0];
    };
    try {
      // Nobody shares yet: each of these would have taken the free seat.
      const notAllowed = "Only this device's own window may share it.";
      for (const [what, transports, extra, want] of [
        ['foreign Origin, even with the secret', 'websocket',
          { ...page, extraHeaders: { Origin: 'https://evil.example' } }, 'This page may not connect here.'],
        ['no Origin, wrong secret', 'polling,websocket', { auth: { seat: secret.replace('f', 'e') } }, notAllowed],
        ['no Origin, no secret', 'websocket', null, notAllowed],
        ['the page Origin, no secret', 'websocket', { extraHeaders: page.extraHeaders }, notAllowed],
      ]) {
        assert.equal(await refusal(transports, extra), want, what);
      }
      const sharer = localClient(guarded.port, 'websocket', page);
      locals.push(sharer);
      await sharer.next('server-ready');
      // A remote page follows the flow without the secret; a foreign page from afar is refused.
      const far = (extra) => {
        const s = io(`http://${nsIp}:${guarded.port}`, { timeout: 3000, reconnection: false, forceNew: true,
          transports: ['websocket'], ...extra });
        return Promise.race([next(s, 'server-ready').then(() => ['ready', s]),
          next(s, 'connect_error').then(([e]) => [e.message, s])]);
      };
      const [evil, evilSocket] = await far({ extraHeaders: { Origin: 'https://evil.example' } });
      evilSocket.close();
      assert.equal(evil, 'This page may not connect here.');
      const [joined, remoteSocket] = await far({ extraHeaders: { Origin: 'dropwave://app' } });
      assert.equal(joined, 'ready');
      await sharer.next('peer-joined');
      // The sharer leaves (its page reconnects after a session): the seat is free, and the
      // page gets it back, nobody else.
      sharer.disconnect();
      await next(remoteSocket, 'peer-left');
      remoteSocket.close();
      assert.equal(await refusal('websocket', null), notAllowed);
      const again = localClient(guarded.port, 'polling,websocket', { auth: page.auth });
      locals.push(again);
      await again.next('server-ready');
      again.disconnect();
    } finally {
      assert.equal(await guarded.stop(), 0);
    }
  });

  it('tells the sharer who asks; a decline or no answer reaches the joiner and frees the seat', async () => {
    const sharer = localClient(server.port, 'websocket');
    locals.push(sharer);
    await sharer.next('server-ready');
    const ask = async (auth) => {
      const s = io(remoteUrl, { timeout: 3000, reconnection: false, forceNew: true, transports: ['websocket'], auth });
      await next(s, 'server-ready');
      return s;
    };
    for (const [reason, message] of [['declined', 'The other device declined the connection.'],
      ['timeout', 'The other device did not answer the connection request.']]) {
      const joiner = await ask({ name: 'beta <laptop>' });
      assert.deepEqual(await sharer.next('peer-joined'), [{ peerId: joiner.id, address: hostIp, name: 'beta <laptop>' }]);
      sharer.emit('decline-peer', { target: joiner.id, ...(reason === 'timeout' ? { reason } : {}) });
      assert.deepEqual(await next(joiner, 'join-declined'), [{ reason, message }]);
      // Declined, it relays to nobody, and its going tells the sharer nothing.
      joiner.emit('offer', { target: 'anyone', offer: { type: 'offer', sdp: 'v=0\r\n' } });
      joiner.disconnect();
      await assert.rejects(sharer.next('peer-left', 300));
      await assert.rejects(sharer.next('offer-received', 10));
    }
    // The seat is free: the next one is asked about, with no name when it gives none.
    const next3 = await ask(undefined);
    assert.deepEqual(await sharer.next('peer-joined'), [{ peerId: next3.id, address: hostIp }]);
    sharer.disconnect();
    await next(next3, 'peer-left');
    next3.disconnect();
  });

  it('lets a new sharer take over once the old one is gone', async () => {
    const sharer = localClient(server.port, 'websocket');
    locals.push(sharer);
    await sharer.next('server-ready');
    const r = await remote(undefined);
    assert.equal(r.result, 'ready');
    await sharer.next('peer-joined');
    sharer.disconnect();
    await next(r.s, 'peer-left');
    closeClients();
  });
});
