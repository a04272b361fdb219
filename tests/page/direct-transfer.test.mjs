// The page's side of the direct path under Node: two pages' modules joined by a control
// channel in memory, each with a stand-in host that records the commands it was given.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import * as D from '../../src/direct-transfer.js';

const hex = (c) => c.repeat(64);
const settle = () => new Promise((r) => setImmediate(r));

// Timers that run only when the test says so.
function manualTimers() {
  let now = 0;
  const pending = new Set();
  return {
    now: () => now,
    setTimeout: (fn, ms) => { const t = { fn, at: now + ms }; pending.add(t); return t; },
    clearTimeout: (t) => pending.delete(t),
    advance(ms) {
      now += ms;
      for (const t of [...pending].filter((x) => x.at <= now)) { pending.delete(t); t.fn(); }
    },
  };
}

// A page's module with a host that offers (or not) and records every command.
function page({ offers = true, fingerprint = 'a', pair = null, timers = manualTimers() } = {}) {
  const calls = [];
  const listeners = new Map();
  const log = { changed: 0, offered: [], progress: [], ended: [], sent: [] };
  const host = {
    invoke: async (command, args) => {
      calls.push([command, JSON.parse(JSON.stringify(args))]);
      if (command === 'direct_offer') {
        if (offers === null) return null;  // a bridge that answers every command
        if (!offers) throw 'the direct path is not available: no engine';
        return { fingerprint: hex(fingerprint), token: hex('1'), port: 4000, addresses: ['192.168.1.5', 'fe80::1%eth0'] };
      }
      if (command === 'direct_send') {
        if (args.file !== 'tok-1') throw `file token \`${args.file}\` was not handed out by this window`;
        return { transfer: 7 };
      }
      return null;
    },
    listen: (name, fn) => { listeners.set(name, fn); return Promise.resolve(() => {}); },
  };
  const direct = new D.DirectTransfers({
    host,
    link: { sendControl: (m) => log.sent.push(JSON.parse(JSON.stringify(m))), selectedPair: async () => pair },
    events: {
      offered: (info) => log.offered.push(info),
      progress: (...a) => log.progress.push(a),
      ended: (...a) => log.ended.push(a),
      changed: () => { log.changed += 1; },
    },
    timers,
    now: timers.now,
  });
  const emit = (name, payload) => listeners.get(name)({ payload });
  return { direct, calls, log, emit, timers };
}

describe('rendezvous', () => {
  test('both hosts offer: hellos cross, each host is asked to connect with the other\'s data', async () => {
    const a = page({ fingerprint: 'a', pair: { local: '203.0.113.7', remote: '198.51.100.9' } });
    const b = page({ fingerprint: 'b' });
    assert.deepEqual([...await a.direct.startLink()], ['direct/1']);
    assert.deepEqual([...await b.direct.startLink()], ['direct/1']);
    a.direct.peerProtocols(['fast/1', 'direct/1']);
    b.direct.peerProtocols(['direct/1']);
    await settle();
    assert.equal(a.direct.route({ name: 'x', size: 1 }), 'wait');  // still deciding
    const [helloA] = a.log.sent;
    const [helloB] = b.log.sent;
    assert.equal(helloA.type, 'direct_hello');
    // The selected pair's local address joins the host's own.
    assert.deepEqual(helloA.addresses, ['192.168.1.5', 'fe80::1%eth0', '203.0.113.7']);
    a.direct.handleControl(helloB);
    b.direct.handleControl(helloA);
    await settle();
    const connectA = a.calls.find(([c]) => c === 'direct_connect')[1];
    assert.equal(connectA.fingerprint, hex('b'));
    assert.deepEqual(connectA.addresses, ['192.168.1.5', 'fe80::1%eth0', '198.51.100.9']);
    assert.equal(connectA.link, '198.51.100.9');
    assert.equal(b.calls.find(([c]) => c === 'direct_connect')[1].fingerprint, hex('a'));
    // A second hello on the same link changes nothing.
    a.direct.handleControl({ ...helloB, fingerprint: hex('c') });
    await settle();
    assert.equal(a.calls.filter(([c]) => c === 'direct_connect').length, 1);
    a.emit('direct-link', { state: 'connected', detail: '127.0.0.1' });
    assert.equal(a.direct.connected, true);
    assert.equal(a.direct.deciding, false);
  });

  test('no connection within the limit, a host without the engine, a peer without direct/1: files go the page\'s way', async () => {
    const slow = page();
    await slow.direct.startLink();
    slow.direct.peerProtocols(['direct/1']);
    await settle();
    slow.direct.handleControl({ type: 'direct_hello', fingerprint: hex('b'), token: hex('2'), port: 5, addresses: [] });
    await settle();
    assert.equal(slow.direct.route({ name: 'x', size: 1 }), 'wait');
    slow.timers.advance(D.CONNECT_LIMIT_MS);
    assert.equal(slow.direct.deciding, false);
    assert.equal(slow.direct.route({ name: 'x', size: 1 }), null);
    // A connection that authenticates after the limit is still taken for later files.
    slow.emit('direct-link', { state: 'connected' });
    assert.equal(slow.direct.connected, true);

    for (const offers of [false, null]) {
      const host = page({ offers });
      assert.deepEqual([...await host.direct.startLink()], [], String(offers));
    }
    const without = page({ offers: false });
    await without.direct.startLink();
    without.direct.peerProtocols(['direct/1']);
    await settle();
    assert.equal(without.log.sent.length, 0);
    assert.equal(without.direct.route({ name: 'x', size: 1 }), null);

    const older = page();
    await older.direct.startLink();
    older.direct.peerProtocols(['fast/1']);
    assert.equal(older.log.sent.length, 0);
    assert.equal(older.direct.route({ name: 'x', size: 1 }), null);
  });

  test('the probe at start: a host with the path is asked once and its engine closed again', async () => {
    const withPath = page();
    assert.equal(await withPath.direct.probe(), true);
    assert.deepEqual(withPath.calls.map(([c]) => c), ['direct_offer', 'direct_end']);
    for (const offers of [false, null]) {
      const host = page({ offers });
      assert.equal(await host.direct.probe(), false);
      assert.deepEqual(host.calls.map(([c]) => c), ['direct_offer']);
    }
  });

  test('the peer\'s list may come before this page asked its host', async () => {
    const p = page();
    p.direct.peerProtocols(['direct/1']);
    await p.direct.startLink();
    await settle();
    assert.equal(p.log.sent[0]?.type, 'direct_hello');
  });

  test('malformed hellos are ignored', () => {
    const good = { type: 'direct_hello', fingerprint: hex('a'), token: hex('b'), port: 1, addresses: ['10.0.0.1'] };
    assert.deepEqual({ ...D.parseHello(good) }, { fingerprint: hex('a'), token: hex('b'), port: 1, addresses: ['10.0.0.1'] });
    for (const bad of [
      { fingerprint: 'ab' }, { token: hex('g') }, { port: 0 }, { port: 65536 }, { port: 80.5 }, { port: '80' },
      { addresses: '10.0.0.1' }, { type: 'direct_helo' },
    ]) {
      assert.equal(D.parseHello({ ...good, ...bad }), null, JSON.stringify(bad));
    }
    // Host names are never handed to the host, and the list is bounded.
    const names = D.parseHello({ ...good, addresses: ['peer.local', 'evil.example', '10.0.0.300', '::1', '1.2.3.4'] });
    assert.deepEqual([...names.addresses], ['::1', '1.2.3.4']);
    assert.equal(D.parseHello({ ...good, addresses: Array(100).fill('10.0.0.1') }).addresses.length, 32);
  });
});

describe('files', () => {
  async function connected() {
    const p = page();
    await p.direct.startLink();
    p.direct.peerProtocols(['direct/1']);
    await settle();
    p.direct.handleControl({ type: 'direct_hello', fingerprint: hex('b'), token: hex('2'), port: 5, addresses: ['10.0.0.2'] });
    await settle();
    p.emit('direct-link', { state: 'connected' });
    return p;
  }

  test('a chosen file goes by the token the host handed out for it; without one, after a moment, it does not', async () => {
    const p = await connected();
    const file = { name: 'a.bin', size: 10, type: '' };
    const other = { name: 'b.bin', size: 10, type: '' };
    p.direct.noteChooserOpened();
    p.direct.noteChosen([file, other]);
    assert.equal(p.direct.route(file), 'wait');
    p.emit('files-chosen', { files: [{ token: 'tok-1', name: 'a.bin', size: 10 }, { token: 'tok-2', name: 'a.bin', size: 11 }] });
    assert.deepEqual({ ...p.direct.route(file) }, { token: 'tok-1' });
    // A token is used once; a file the host named no token for waits, then takes the page's way.
    assert.equal(p.direct.route(other), 'wait');
    p.timers.advance(D.TOKEN_WAIT_MS);
    assert.equal(p.direct.route(other), null);
    // Files set without the host's chooser never wait for a token.
    const set = { name: 'c.bin', size: 1, type: '' };
    p.direct.noteChosen([set]);
    assert.equal(p.direct.route(set), null);
  });

  test('progress and endings reach the right items; a refused token fails the item', async () => {
    const p = await connected();
    await p.direct.send('tok-1', { type: 'text/plain' }, 'file-1');
    assert.deepEqual(p.calls.find(([c]) => c === 'direct_send')[1], { file: 'tok-1', transferId: 'file-1', mime: 'text/plain' });
    p.emit('direct-offer', { transfer: 7, transferId: 'file-9', name: 'in.txt', size: 3, mime: '' });
    assert.equal(p.log.offered[0].transferId, 'file-9');
    // The item's key is the page's own, not the peer's word.
    const key = p.log.offered[0].key;
    assert.match(key, /^direct-[0-9]+-7$/);
    p.emit('direct-progress', { direction: 'outgoing', transfer: 7, bytes: 5, size: 10 });
    p.emit('direct-progress', { direction: 'incoming', transfer: 7, bytes: 1, size: 3 });
    p.emit('direct-progress', { direction: 'incoming', transfer: 8, bytes: 1, size: 3 });  // unknown: dropped
    assert.deepEqual(p.log.progress.map((x) => [...x]), [['sent', 'file-1', 5, 10], ['received', key, 1, 3]]);
    p.direct.cancel('incoming', key);
    assert.deepEqual(p.calls.at(-1), ['direct_cancel', { direction: 'incoming', transfer: 7 }]);
    p.emit('direct-end', { direction: 'incoming', transfer: 7, code: 'damaged' });
    p.emit('direct-end', { direction: 'outgoing', transfer: 7, code: 'completed' });
    assert.deepEqual(p.log.ended.map((x) => [...x]), [
      ['received', key, 'failed', 'damaged', null],
      ['sent', 'file-1', 'completed', '', null],
    ]);
    await p.direct.send('/etc/passwd', { type: '' }, 'file-2');
    assert.deepEqual([...p.log.ended.at(-1)], ['sent', 'file-2', 'failed', 'unreadable', null]);
  });

  test('every engine ending reads as the fast protocol\'s items do', () => {
    const cases = [
      ['outgoing', 'completed', 'completed', ''],
      ['incoming', 'completed', 'ready', ''],
      ['outgoing', 'cancelled_by_peer', 'cancelled', 'peer-cancelled'],
      ['incoming', 'cancelled', 'cancelled', ''],
      ['incoming', 'damaged', 'failed', 'damaged'],
      ['incoming', 'protocol_error', 'failed', 'damaged'],
      ['outgoing', 'protocol_error', 'failed', 'peer-failed'],
      ['outgoing', 'failed_by_peer', 'failed', 'peer-failed'],
      ['incoming', 'storage_error', 'failed', 'storage'],
      ['outgoing', 'storage_error', 'failed', 'unreadable'],
      ['outgoing', 'lost', 'failed', 'lost'],
      ['incoming', 'something-new', 'failed', 'lost'],
    ];
    for (const [direction, code, state, ending] of cases) {
      assert.deepEqual({ ...D.describeEnding(direction, code) }, { state, code: ending }, `${direction} ${code}`);
    }
  });

  test('offers in a burst join one group; a few files, or a steady trickle, keep an item each', async () => {
    const placed = (times) => { const b = new D.OfferBursts(); return times.map((t) => b.place(t)); };
    const at = (n, every, from = 0) => Array.from({ length: n }, (_, i) => from + i * every);
    // 20 within a second stay apart; the 21st opens a group that takes what follows closely.
    assert.deepEqual(placed(at(23, 10)), [...Array(20).fill(0), 1, 1, 1]);
    // Ten a second never group.
    assert.deepEqual(placed(at(40, 100)), Array(40).fill(0));
    // A group closes after a quiet second; the next burst is a group of its own.
    assert.deepEqual(placed([...at(22, 1), 2000, ...at(21, 1, 5000)]), [
      ...Array(20).fill(0), 1, 1, 0, ...Array(20).fill(0), 2]);
    // A group goes on while offers keep coming, however long it lasts.
    assert.deepEqual(new Set(placed([...at(21, 1), ...at(10, 900, 100)]).slice(20)), new Set([1]));

    const p = await connected();
    for (let n = 1; n <= D.GROUP_AFTER + 2; n += 1) {
      p.emit('direct-offer', { transfer: n, transferId: `file-${n}`, name: `f${n}`, size: 1, mime: '' });
    }
    const groups = p.log.offered.map((o) => o.group);
    assert.deepEqual(groups.slice(0, D.GROUP_AFTER), Array(D.GROUP_AFTER).fill(''));
    assert.match(groups.at(-1), /^[0-9]+-1$/);
    assert.equal(groups.at(-2), groups.at(-1));
  });

  test('the link ending fails what is in flight and closes the host\'s side; late events are dropped', async () => {
    const p = await connected();
    await p.direct.send('tok-1', { type: '' }, 'file-1');
    p.emit('direct-offer', { transfer: 3, transferId: 'file-5', name: 'x', size: 9, mime: '' });
    p.direct.endLink();
    assert.deepEqual(p.log.ended.map((x) => [...x]), [
      ['sent', 'file-1', 'failed', 'lost', null],
      ['received', p.log.offered[0].key, 'failed', 'lost', null],
    ]);
    assert.deepEqual(p.calls.at(-1), ['direct_end', {}]);
    p.emit('direct-end', { direction: 'outgoing', transfer: 7, code: 'completed' });
    assert.equal(p.log.ended.length, 2);
  });
});
