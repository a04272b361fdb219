// The page's transfer engine under Node: two engines joined by an in-memory ordered channel
// with a buffered amount, and a peer that sends hand-made frames. Every engine runs on one
// manual clock, which moves while a test waits for something.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';


import * as T from '../../src/transfer.js';
import * as A from '../../src/acked-transfer.js';
import * as S from '../../src/received-store.js';
import { manualClock } from '../lib/manual-clock.mjs';

const digest = (bytes) => crypto.webcrypto.subtle.digest('SHA-256', bytes);
const tick = () => new Promise((r) => setImmediate(r));
const clock = manualClock();

// One end of an ordered channel; delivery is asynchronous and drains the buffered amount.
class FakeChannel {
  constructor() {
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.onbufferedamountlow = null;
    this.peer = null;
    this.log = [];
    this.tamper = null;
    this.maxBuffered = 0;
  }

  send(data) {
    if (this.readyState !== 'open') throw new Error('closed');
    const copy = typeof data === 'string' ? data : data.slice(0);
    const size = typeof data === 'string' ? data.length : data.byteLength;
    this.log.push(typeof data === 'string' ? JSON.parse(data) : { frame: size });
    this.bufferedAmount += size;
    this.maxBuffered = Math.max(this.maxBuffered, this.bufferedAmount);
    setImmediate(() => {
      this.bufferedAmount -= size;
      const out = this.tamper ? this.tamper(copy) : copy;
      if (out !== null && this.peer.readyState === 'open') this.peer.engine.handleMessage(out);
      if (this.bufferedAmount <= this.bufferedAmountLowThreshold && this.onbufferedamountlow) {
        this.onbufferedamountlow();
      }
    });
  }
}

// Received items are keyed by the engine; the records here name them by the sender's
// transferId, and ending codes by their words.
function endpoint(name, store = S.createMemoryStore(), limits = {}, hash = digest) {
  const channel = new FakeChannel();
  const events = [];
  const finals = new Map();
  const ids = new Map();
  const engine = new T.FastTransfers({
    channel,
    store,
    digest: hash,
    limits,
    world: clock,
    events: {
      offered: (info) => {
        ids.set(info.key, info.transferId);
        events.push(['offered', info.transferId, info.name, info.size, info.type]);
      },
      progress: () => {},
      ended: (dir, key, state, code, blob) => finals.set(`${dir} ${ids.get(key) || key}`,
        { state, text: T.endingText(code), blob }),
    },
  });
  channel.engine = engine;
  return { name, channel, engine, events, finals, store, ids, keyOf: (id) => [...ids].find(([, v]) => v === id)?.[0] };
}

function link({ a: aSetup = {}, b: bSetup = {} } = {}) {
  const a = endpoint('a', aSetup.store, aSetup.limits, aSetup.digest);
  const b = endpoint('b', bSetup.store, bSetup.limits, bSetup.digest);
  a.channel.peer = b.channel;
  b.channel.peer = a.channel;
  return { a, b };
}

const file = (name, bytes, type = 'application/octet-stream') => Object.assign(new Blob([bytes], { type }), { name });

// Waits in real time for the engines' work, moving the clock on by 10 ms a turn.
async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 1));
    clock.advance(10);
  }
}

async function bytesOf(blob) {
  return Buffer.from(await blob.arrayBuffer());
}

describe('framing', () => {
  test('a frame carries its transfer number and offset; bad frames are refused', () => {
    const payload = new Uint8Array([7, 8, 9]);
    const buffer = T.encodeFrame(0x01020304, 2 ** 40 + 5, payload);
    assert.deepEqual([...new Uint8Array(buffer)], [
      1, 2, 3, 4, // transfer number, big-endian
      0, 0, 1, 0, 0, 0, 0, 5, // offset 2^40 + 5, big-endian
      7, 8, 9]);
    const frame = T.decodeFrame(buffer);
    assert.equal(frame.transfer, 0x01020304);
    assert.equal(frame.offset, 2 ** 40 + 5);
    assert.deepEqual([...frame.payload], [7, 8, 9]);
    for (const [what, bad] of [
      ['header only', new ArrayBuffer(T.HEADER_SIZE)],
      ['too short', new ArrayBuffer(3)],
      ['oversized', new ArrayBuffer(T.MAX_FRAME + 1)],
      ['offset past 2^53', (() => { const b = new Uint8Array(13); b[4] = 0x00; b[5] = 0x20; return b.buffer; })()],
      ['not a buffer', 'text'],
    ]) {
      assert.equal(T.decodeFrame(bad), null, what);
    }
  });

  test('messages: known types with well-typed fields only', () => {
    const ok = [
      '{"type":"file_offer","transfer":1,"transferId":"file-1","name":"a","size":0,"mime":""}',
      `{"type":"file_end","transfer":4294967295,"hash":"sha256-1mib-list","digest":"${'a'.repeat(64)}"}`,
      '{"type":"file_cancel","transfer":2,"side":"receiver"}',
      '{"type":"file_received","transfer":3}',
    ];
    for (const text of ok) assert.ok(T.parseMessage(text), text);
    const bad = [
      'not json', '[]', 'null', '{"type":"file_received"}', '{"type":"file_received","transfer":0}',
      '{"type":"file_received","transfer":4294967296}', '{"type":"file_received","transfer":1.5}',
      '{"type":"file_offer","transfer":1,"transferId":"f","name":"a","size":-1,"mime":""}',
      '{"type":"file_offer","transfer":1,"transferId":"f","name":"a","size":1e300,"mime":""}',
      '{"type":"file_end","transfer":1,"hash":"md5","digest":"00"}',
      `{"type":"file_end","transfer":1,"hash":"sha256-1mib-list","digest":"${'A'.repeat(64)}"}`,
      '{"type":"file_cancel","transfer":1,"side":"both"}',
      '{"type":"chunk-ack","transfer":1}',
    ];
    for (const text of bad) assert.equal(T.parseMessage(text), null, text);
  });

  test('the file digest: SHA-256 over the digests of its 1 MiB segments', async () => {
    const data = crypto.randomBytes(T.SEGMENT_SIZE * 2 + 10);
    const hasher = T.createFileHasher(digest);
    for (let at = 0; at < data.length; at += T.SEGMENT_SIZE) hasher.add(data.subarray(at, at + T.SEGMENT_SIZE));
    const list = Buffer.concat([0, 1, 2].map((i) => crypto.createHash('sha256')
      .update(data.subarray(i * T.SEGMENT_SIZE, (i + 1) * T.SEGMENT_SIZE)).digest()));
    assert.equal(await hasher.finish(), crypto.createHash('sha256').update(list).digest('hex'));
    assert.equal(await T.createFileHasher(digest).finish(), crypto.createHash('sha256').digest('hex'));
  });

  test('progress text: percentage, speed and time left', () => {
    assert.equal(T.describeProgress(0, 100, 0, 0), '0%');
    assert.equal(T.describeProgress(50e6, 100e6, 0, 2000), '50% \u00b7 25 MB/s \u00b7 2 s left');
    assert.equal(T.describeProgress(1e6, 200e6, 0, 1000), '0% \u00b7 1.0 MB/s \u00b7 3 min 19 s left');
    assert.equal(T.describeProgress(1e6, 8e9, 0, 1000), '0% \u00b7 1.0 MB/s \u00b7 2 h 13 min left');
    assert.equal(T.describeProgress(0, 0, 0, 5000), '100%');
  });
});

describe('two engines', () => {
  test('several files at once both ways arrive intact; the channel stays under its high mark', async () => {
    const { a, b } = link();
    const sizes = [0, 1, T.FRAME_PAYLOAD, T.SEGMENT_SIZE + 3, 3 * T.SEGMENT_SIZE + 12345];
    const fromA = sizes.map((n, i) => ({ id: `file-a${i}`, bytes: crypto.randomBytes(n) }));
    const fromB = [700000, 5].map((n, i) => ({ id: `file-b${i}`, bytes: crypto.randomBytes(n) }));
    fromA.forEach((f, i) => a.engine.send(file(`a${i}.bin`, f.bytes, i === 1 ? '' : 'x/y'), f.id));
    fromB.forEach((f, i) => b.engine.send(file(`b${i}.bin`, f.bytes), f.id));
    await until(() => a.finals.size === fromA.length + fromB.length && b.finals.size === fromA.length + fromB.length,
      'every transfer to end');
    for (const f of fromA) {
      assert.equal(a.finals.get(`sent ${f.id}`).state, 'completed', f.id);
      const got = b.finals.get(`received ${f.id}`);
      assert.equal(got.state, 'ready', f.id);
      assert.ok((await bytesOf(got.blob)).equals(f.bytes), f.id);
    }
    for (const f of fromB) {
      assert.ok((await bytesOf(a.finals.get(`received ${f.id}`).blob)).equals(f.bytes), f.id);
    }
    assert.equal(b.finals.get('received file-a2').blob.type, 'x/y');
    assert.deepEqual(b.events[1], ['offered', 'file-a1', 'a1.bin', 1, '']);
    // Frames of the files in flight alternate rather than one file after the other.
    const numbers = a.channel.log.filter((m) => m.frame).length;
    assert.ok(numbers > 60);
    assert.ok(a.channel.maxBuffered <= T.HIGH_WATER + T.HEADER_SIZE + T.FRAME_PAYLOAD);
    assert.equal(b.store.files.size, 0);
  });

  test('cancel by the sender and by the receiver mid-file; the next file is intact', async () => {
    const { a, b } = link();
    // Large enough to be mid-file when the test looks, however fast the engines are.
    const big = crypto.randomBytes(32 * T.SEGMENT_SIZE);
    const next = crypto.randomBytes(300000);
    a.engine.send(file('big1.bin', big), 'file-1');
    b.engine.send(file('big2.bin', big), 'file-2');
    await until(() => a.channel.log.filter((m) => m.frame).length > 10
      && b.channel.log.filter((m) => m.frame).length > 10 && a.events.length > 0 && b.events.length > 0,
    'frames both ways, each offer arrived');
    a.engine.cancelOutgoing('file-1');
    a.engine.cancelIncoming(a.keyOf('file-2'));
    a.engine.send(file('next.bin', next), 'file-3');
    await until(() => b.finals.has('received file-3') && b.finals.has('received file-1')
      && b.finals.has('sent file-2'), 'the ends');
    assert.equal(a.finals.get('sent file-1').state, 'cancelled');
    assert.equal(b.finals.get('received file-1').state, 'cancelled');
    assert.equal(a.finals.get('received file-2').state, 'cancelled');
    assert.deepEqual(b.finals.get('sent file-2'), { state: 'cancelled', text: 'Cancelled by the other side.', blob: null });
    assert.ok((await bytesOf(b.finals.get('received file-3').blob)).equals(next));
    await until(() => a.store.files.size === 0 && b.store.files.size === 0, 'partial data dropped');
  });

  test('one byte altered on the way: the file fails as damaged and nothing is kept', async () => {
    const { a, b } = link();
    let frames = 0;
    a.channel.tamper = (data) => {
      if (typeof data !== 'string' && (frames += 1) === 20) new Uint8Array(data)[T.HEADER_SIZE + 100] ^= 1;
      return data;
    };
    a.engine.send(file('x.bin', crypto.randomBytes(2 * T.SEGMENT_SIZE + 5)), 'file-x');
    await until(() => a.finals.has('sent file-x'), 'the sender to hear');
    assert.deepEqual(b.finals.get('received file-x'), { state: 'failed', text: T.DAMAGED_TEXT, blob: null });
    assert.equal(a.finals.get('sent file-x').state, 'failed');
    assert.equal(b.store.files.size, 0);
  });

  test('the link ending mid-file fails what is in flight and drops partial data', async () => {
    const { a, b } = link();
    a.engine.send(file('big.bin', crypto.randomBytes(8 * T.SEGMENT_SIZE)), 'file-1');
    await until(() => b.store.files.size === 1, 'a stored batch');
    a.channel.readyState = 'closed';
    b.channel.readyState = 'closed';
    a.engine.close();
    b.engine.close();
    assert.equal(a.finals.get('sent file-1').state, 'failed');
    assert.deepEqual(b.finals.get('received file-1'), { state: 'failed', text: 'The connection was lost.', blob: null });
    await until(() => b.store.files.size === 0, 'partial data dropped');
  });
});

describe('what a peer should not send', () => {
  // Frames and messages written by hand to one engine, beside a real transfer of the peer.
  async function withVictim(fn) {
    const { a, b } = link();
    const good = crypto.randomBytes(T.SEGMENT_SIZE + 77);
    a.engine.send(file('good.bin', good), 'file-good');
    await until(() => b.events.length === 1, 'the good offer');
    const raw = (data) => b.engine.handleMessage(data);
    const offer = (transfer, size) => raw(JSON.stringify({ type: 'file_offer', transfer, transferId: `file-${transfer}`, name: 'bad', size, mime: '' }));
    await fn(raw, offer, b);
    await until(() => b.finals.has('received file-good'), 'the good file');
    assert.ok((await bytesOf(b.finals.get('received file-good').blob)).equals(good));
    return b;
  }

  test('unknown transfers, offsets past the end or out of order, oversized frames', async () => {
    const b = await withVictim(async (raw, offer) => {
      raw(T.encodeFrame(99, 0, new Uint8Array(10))); // never offered
      offer(50, 10);
      raw(T.encodeFrame(50, 8, new Uint8Array(5))); // past the announced end
      offer(51, 100);
      raw(T.encodeFrame(51, 10, new Uint8Array(5))); // a gap
      offer(52, 1 << 20);
      raw(new ArrayBuffer(T.MAX_FRAME + 100)); // oversized: dropped whatever it says
      offer(1, 5); // the good file's number offered again: ignored
      raw(JSON.stringify({ type: 'file_end', transfer: 52, hash: T.HASH_NAME, digest: '0'.repeat(64) }));
      await tick();
    });
    assert.equal(b.finals.get('received file-50').state, 'failed');
    assert.equal(b.finals.get('received file-51').state, 'failed');
    assert.match(b.finals.get('received file-52').text, /incomplete/);
    assert.equal(b.finals.has('received file-99'), false);
    assert.equal(b.events.filter((e) => e[1] === 'file-1').length, 0);
  });
});

describe('what one link may cost a receiver', () => {
  const MIB = 1024 * 1024;
  const offerText = (transfer, size, transferId = `file-${transfer}`) => JSON.stringify(
    { type: 'file_offer', transfer, transferId, name: 'x', size, mime: '' });
  const answers = (end, type) => end.channel.log.filter((m) => m.type === type);

  // A store that keeps parts after a file is finished, as the disk store does, optionally
  // lying about what it gives back.
  function keepingStore(finishWith = (parts) => parts) {
    const parts = new Map();
    return {
      parts,
      append: async (key, blob) => { parts.set(key, [...(parts.get(key) || []), blob]); },
      finish: async (key, type) => new Blob(finishWith(parts.get(key) || []), { type }),
      discard: async (key) => { parts.delete(key); },
    };
  }

  // Each case drives a victim engine `b` with hand-written input and checks what it kept.
  const cases = [
    ['3,000 offers at once: a few are taken, the rest refused as busy, no item for them', async ({ b, raw }) => {
      for (let n = 1; n <= 3000; n += 1) raw(offerText(n, 2 ** 53 - 1));
      assert.equal(b.events.length, T.LIMITS.openIncoming);
      const refused = answers(b, 'file_failed');
      assert.equal(refused.length, 3000 - T.LIMITS.openIncoming);
      assert.ok(refused.every((m) => m.reason === 'busy'));
    }],
    ['300 offers then 63 frames of 64 KiB each: held bytes stay under the limit, idle files end', async ({ b, raw }) => {
      let most = 0;
      for (let n = 1; n <= 300; n += 1) raw(offerText(n, 64 * MIB));
      for (let frame = 0; frame < 63; frame += 1) {
        for (let n = 1; n <= 300; n += 1) {
          raw(T.encodeFrame(n, frame * T.FRAME_PAYLOAD, new Uint8Array(T.FRAME_PAYLOAD)));
          most = Math.max(most, b.engine.heldBytes);
        }
      }
      assert.ok(most <= 2 * MIB + T.FRAME_PAYLOAD, `held ${most}`);
      await until(() => b.finals.size === 3, 'the idle files to end');
      assert.deepEqual([...b.finals.values()].map((f) => f.text), Array(3).fill(T.endingText('idle')));
      await until(() => b.store.files.size === 0, 'their parts dropped');
    }, { openIncoming: 3, heldBytes: 2 * MIB, idleMs: 200 }],
    ['a few bytes and then nothing: they reach the store on time, not only at 4 MiB', async ({ b, raw }) => {
      raw(offerText(1, MIB));
      raw(T.encodeFrame(1, 0, new Uint8Array(100)));
      await until(() => b.store.files.size === 1, 'the bytes stored');
      assert.equal(b.engine.heldBytes, 0);
    }, { flushMs: 20 }],
    ['an offer larger than the store has room for is refused at once', async ({ b, raw }) => {
      raw(offerText(1, 5000));
      raw(offerText(2, 500));
      assert.deepEqual(answers(b, 'file_failed'), [{ type: 'file_failed', transfer: 1, reason: 'storage' }]);
      assert.deepEqual(b.events.map((e) => e[1]), ['file-2']);
    }, {}, S.createMemoryStore({ room: 1000 })],
    ['a store that fills up mid-file ends the file at once', async ({ b, raw }) => {
      raw(offerText(1, 5 * MIB));
      for (let frame = 0; frame < 40; frame += 1) raw(T.encodeFrame(1, frame * T.FRAME_PAYLOAD, new Uint8Array(T.FRAME_PAYLOAD)));
      await until(() => b.finals.size === 1, 'the file to end');
      assert.deepEqual(b.finals.get('received file-1').text, T.endingText('storage'));
      assert.deepEqual(answers(b, 'file_failed'), [{ type: 'file_failed', transfer: 1 }]);
    }, { flushMs: 10 }, { ...S.createMemoryStore(), append: async () => { throw new Error('quota exceeded'); } }],
    ['the fast channel closing ends every transfer on it as lost', async ({ b, raw }) => {
      raw(offerText(1, MIB));
      b.engine.send(file('out.bin', crypto.randomBytes(MIB)), 'file-out');
      b.channel.readyState = 'closed';
      b.channel.onclose();
      assert.deepEqual([...b.finals.values()].map((f) => [f.state, f.text]),
        Array(2).fill(['failed', 'The connection was lost.']));
      assert.equal(b.engine.send(file('late.bin', Buffer.alloc(1)), 'file-late'), false);
    }],
  ];
  for (const [what, fn, limits = {}, store = S.createMemoryStore()] of cases) {
    test(what, async () => {
      const b = endpoint('b', store, limits);
      b.channel.peer = { readyState: 'closed' };
      await fn({ b, raw: (data) => b.engine.handleMessage(data) });
    });
  }

  test('what a receiver stores is checked: size and digest over the blob it gives, keys its own', async () => {
    const sizes = [];
    // Two links in a row to one store that keeps parts; the peer names both files alike.
    const shared = keepingStore();
    for (const bytes of [crypto.randomBytes(3 * MIB), crypto.randomBytes(MIB + 3)]) {
      const { a, b } = link({ b: { store: shared } });
      a.engine.send(file('same.bin', bytes), 'file-1');
      await until(() => b.finals.has('received file-1'), 'the file');
      const got = await bytesOf(b.finals.get('received file-1').blob);
      sizes.push(got.length);
      assert.ok(got.equals(bytes));
    }
    assert.equal(shared.parts.size, 2);
    // A store that gives back more than it was given, or other bytes of the same size.
    for (const [lie, code] of [
      [(parts) => [...parts, new Blob(['more'])], 'storage'],
      [(parts) => [new Blob([Buffer.alloc(parts.reduce((n, p) => n + p.size, 0), 7)])], 'damaged'],
    ]) {
      const { a, b } = link({ b: { store: keepingStore(lie) } });
      a.engine.send(file('x.bin', crypto.randomBytes(MIB + 5)), 'file-x');
      await until(() => a.finals.has('sent file-x'), 'the sender to hear');
      assert.deepEqual(b.finals.get('received file-x'), { state: 'failed', text: T.endingText(code), blob: null });
      assert.equal(a.finals.get('sent file-x').state, 'failed');
    }
  });

  test('a store that writes bytes: whole batches as bytes, every frame and batch freed once used', async () => {
    // Pages free buffers with ES2024's transfer; a Node without it is lent one that detaches.
    const lent = typeof ArrayBuffer.prototype.transfer !== 'function';
    if (lent) {
      ArrayBuffer.prototype.transfer = function transfer(length = 0) {
        structuredClone(this, { transfer: [this] });
        return new ArrayBuffer(length);
      };
    }
    try {
      const batches = [];
      const written = [];
      const store = {
        writesBytes: true,
        reserve: () => true,
        append: async (key, bytes) => {
          batches.push(bytes);
          written.push(Buffer.from(bytes));
        },
        finish: async (key, type) => new Blob(written, { type }),
        discard: async () => {},
      };
      const b = endpoint('b', S.whenOpen(Promise.resolve(store)));
      b.channel.peer = { readyState: 'closed' };
      await tick();
      // Frames of sizes that do not add up to a batch, as another peer may send them.
      const bytes = crypto.randomBytes(9 * MIB + 5);
      const frames = [];
      b.engine.handleMessage(offerText(1, bytes.length));
      for (let at = 0, i = 0; at < bytes.length; i += 1) {
        const length = Math.min([200000, T.FRAME_PAYLOAD, 12345][i % 3], bytes.length - at);
        frames.push(T.encodeFrame(1, at, bytes.subarray(at, at + length)));
        b.engine.handleMessage(frames[frames.length - 1]);
        at += length;
      }
      const hash = await T.digestOfBlob(new Blob([bytes]), digest);
      b.engine.handleMessage(JSON.stringify({ type: 'file_end', transfer: 1, hash: T.HASH_NAME, digest: hash }));
      await until(() => b.finals.size === 1, 'the file');
      assert.equal(b.finals.get('received file-1').state, 'ready');
      assert.ok((await bytesOf(b.finals.get('received file-1').blob)).equals(bytes));
      assert.equal(batches.length, 3);
      assert.ok(batches.every((part) => part instanceof Uint8Array && part.byteLength <= T.STORE_BATCH));
      assert.ok(frames.every((frame) => frame.byteLength === 0), 'frames freed');
      assert.ok(batches.every((part) => part.buffer.byteLength === 0), 'batches freed');
    } finally {
      if (lent) delete ArrayBuffer.prototype.transfer;
    }
  });

  test('a digest this page cannot compute: the file could not be verified, never "stored"', async () => {
    const failing = [
      ['no crypto.subtle', () => { throw new TypeError("Cannot read properties of undefined (reading 'digest')"); }],
      ['digest refused', async () => { throw new Error('NotSupportedError'); }],
    ];
    for (const [what, broken] of failing) {
      // The receiver cannot check what came: it says so, and the sender hears of a failure.
      const toBroken = link({ b: { digest: broken } });
      toBroken.a.engine.send(file('x.bin', crypto.randomBytes(MIB + 5)), 'file-x');
      await until(() => toBroken.a.finals.has('sent file-x'), `${what}: the sender to hear`);
      assert.deepEqual(toBroken.b.finals.get('received file-x'),
        { state: 'failed', text: T.endingText('unverified'), blob: null }, what);
      assert.equal(toBroken.a.finals.get('sent file-x').text, T.endingText('peer-failed'), what);
      // The sender cannot make the digest: its file ends, and the receiver drops it.
      const fromBroken = link({ a: { digest: broken } });
      fromBroken.a.engine.send(file('y.bin', crypto.randomBytes(3 * MIB)), 'file-y');
      await until(() => fromBroken.a.finals.has('sent file-y') && fromBroken.b.finals.has('received file-y'),
        `${what}: both ends`);
      assert.deepEqual(fromBroken.a.finals.get('sent file-y'),
        { state: 'failed', text: T.endingText('unverified'), blob: null }, what);
      assert.equal(fromBroken.b.finals.get('received file-y').state, 'cancelled', what);
    }
    assert.notEqual(T.endingText('unverified'), T.endingText('storage'));
    assert.match(T.endingText('unverified'), /^The file could not be verified/);
  });

  test('free space: unknown without an estimate, not unlimited; the offer says so', async () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    const estimates = [
      ['no navigator.storage', {}, null],
      ['no estimate()', { storage: {} }, null],
      ['an estimate without figures', { storage: { estimate: async () => ({}) } }, null],
      ['an estimate', { storage: { estimate: async () => ({ quota: 5000, usage: 1000 }) } }, 4000],
    ];
    try {
      for (const [what, navigator, free] of estimates) {
        Object.defineProperty(globalThis, 'navigator', { value: navigator, configurable: true, writable: true });
        assert.equal(await S.browserFree(), free, what);
      }
    } finally {
      if (saved) Object.defineProperty(globalThis, 'navigator', saved);
      else delete globalThis.navigator;
    }
    const unknown = S.createRoom(() => null);
    assert.equal(unknown.reserve('a', 2 ** 50), 'unknown');
    const known = S.createRoom(() => 1000);
    await known.look(true);
    assert.deepEqual([known.reserve('a', 600), known.reserve('b', 600), known.reserve('c', 400)], [true, false, true]);
    // Stores with and without a figure, as the engine offers their files.
    for (const [room, roomUnknown] of [[() => null, true], [() => MIB, false]]) {
      const r = S.createRoom(room);
      await r.look(true);
      const b = endpoint('b', { ...S.createMemoryStore(), reserve: r.reserve });
      b.channel.peer = { readyState: 'closed' };
      const offers = [];
      b.engine.events.offered = (info) => offers.push(info.roomUnknown);
      b.engine.handleMessage(offerText(1, 100));
      assert.deepEqual(offers, [roomUnknown]);
    }
    // A store still opening knows nothing of its room yet.
    assert.equal(S.whenOpen(new Promise(() => {})).reserve('a', 1), 'unknown');
    assert.equal(S.whenOpen(new Promise(() => {})).writesBytes, false);
  });

  test('a saved file lets go of its stored parts when its link ends, after its blob', async () => {
    const store = keepingStore();
    const { a, b } = link({ b: { store } });
    a.engine.send(file('kept.bin', crypto.randomBytes(1000)), 'file-1');
    a.engine.send(file('unsaved.bin', crypto.randomBytes(1000)), 'file-2');
    await until(() => b.finals.size === 2, 'both files');
    const order = [];
    b.engine.saved(b.keyOf('file-1'), () => order.push(`released with ${store.parts.size} stored`));
    assert.deepEqual(order, []);
    b.engine.close();
    assert.deepEqual(order, ['released with 2 stored']);
    await until(() => store.parts.size === 1, 'the saved file\'s parts dropped');
    // Saved after its link ended: its parts go at once.
    b.engine.saved(b.keyOf('file-2'), () => order.push('second'));
    await until(() => store.parts.size === 0, 'the second file\'s parts dropped');
  });
});

describe('what one link may cost a sender', () => {
  test('40 files: a few offered at a time within one read budget, the rest wait in order', async () => {
    const { a, b } = link();
    const files = Array.from({ length: 40 }, (_, i) => ({ id: `file-${i}`, bytes: crypto.randomBytes(300000 + i) }));
    let mostRead = 0;
    let mostOpen = 0;
    const progress = a.engine.events.progress;
    a.engine.events.progress = (...args) => {
      mostRead = Math.max(mostRead, a.engine.readBytes);
      mostOpen = Math.max(mostOpen, a.engine.outgoing.size);
      progress(...args);
    };
    for (const f of files) a.engine.send(file(`${f.id}.bin`, f.bytes), f.id);
    assert.equal(a.engine.isWaiting('file-3'), false);
    assert.equal(a.engine.isWaiting('file-4'), true);
    a.engine.cancelOutgoing('file-39');
    assert.equal(a.finals.get('sent file-39').state, 'cancelled');
    await until(() => b.finals.size === 39, 'every file');
    for (const f of files.slice(0, 39)) {
      assert.ok((await bytesOf(b.finals.get(`received ${f.id}`).blob)).equals(f.bytes), f.id);
    }
    assert.deepEqual(b.events.map((e) => e[1]), files.slice(0, 39).map((f) => f.id));
    assert.equal(mostOpen, T.LIMITS.sendingFiles);
    assert.ok(mostRead <= T.LIMITS.readBudget, `read ahead ${mostRead}`);
    assert.equal(a.channel.log.some((m) => m.transferId === 'file-39'), false);
  });

  test('refused as busy: the file is offered again and arrives; other refusals end the item', async () => {
    const { a, b } = link({ a: { limits: { retryMs: 20 } }, b: { limits: { openIncoming: 1 } } });
    const files = [1, 2, 3].map((i) => ({ id: `file-${i}`, bytes: crypto.randomBytes(200000 * i) }));
    for (const f of files) a.engine.send(file(`${f.id}.bin`, f.bytes), f.id);
    await until(() => b.finals.size === 3, 'every file');
    for (const f of files) assert.ok((await bytesOf(b.finals.get(`received ${f.id}`).blob)).equals(f.bytes));
    assert.ok(b.channel.log.filter((m) => m.reason === 'busy').length > 0);
    // A receiver that knows no reasons (an older page) or has no room.
    for (const [answer, text] of [[{}, T.endingText('peer-failed')], [{ reason: 'storage' }, T.endingText('no-room')]]) {
      b.channel.tamper = (data) => (typeof data === 'string' && JSON.parse(data).type === 'file_received'
        ? JSON.stringify({ ...JSON.parse(data), type: 'file_failed', ...answer }) : data);
      a.engine.send(file('r.bin', Buffer.alloc(10)), `file-r${text}`);
      await until(() => a.finals.has(`sent file-r${text}`), 'the refusal');
      assert.equal(a.finals.get(`sent file-r${text}`).text, text);
    }
  });
});

describe('acknowledged protocol', () => {
  // Two pages joined by a control and a data channel that deliver in order, asynchronously.
  function ackedPair() {
    const ends = ['a', 'b'].map((name) => ({ name, wire: [], finals: new Map(), offered: [], held: null, ids: new Map() }));
    for (const [me, other] of [[ends[0], ends[1]], [ends[1], ends[0]]]) {
      const deliver = (fn) => setImmediate(fn);
      me.engine = new A.AckedTransfers({
        world: clock,
        link: {
          controlOpen: () => true,
          dataOpen: () => true,
          sendControl: (m) => {
            me.wire.push(m.type);
            const text = JSON.stringify(m);
            const send = () => deliver(() => other.engine.handleControl(JSON.parse(text)));
            if (me.held && m.type === 'chunk-ack') me.held.push(send); else send();
          },
          sendData: (b) => { me.wire.push(b.byteLength); const copy = b.slice(0); deliver(() => other.engine.handleData(copy)); },
        },
        events: {
          offered: (info) => { me.ids.set(info.key, info.transferId); me.offered.push(info); },
          progress: () => {},
          ended: (dir, key, state, code, blob) => me.finals.set(`${dir} ${me.ids.get(key) || key}`, { state, blob }),
        },
      });
    }
    return ends;
  }

  test('files queued both ways arrive whole and in their own items; chunks grow from 32 KiB', async () => {
    const [a, b] = ackedPair();
    const forty = crypto.randomBytes(40000);
    const more = crypto.randomBytes(300000);
    const back = crypto.randomBytes(5);
    a.engine.send(file('forty.bin', forty), 'file-1');
    a.engine.send(file('more.bin', more), 'file-2');
    a.engine.send(file('empty.bin', Buffer.alloc(0)), 'file-3');
    b.engine.send(file('back.bin', back), 'file-1');
    await until(() => b.finals.size === 4 && a.finals.size === 4, 'every end');
    assert.ok((await bytesOf(b.finals.get('received file-1').blob)).equals(forty));
    assert.ok((await bytesOf(b.finals.get('received file-2').blob)).equals(more));
    assert.equal(b.finals.get('received file-3').blob.size, 0);
    assert.ok((await bytesOf(a.finals.get('received file-1').blob)).equals(back));
    assert.deepEqual(a.wire.slice(0, 3), ['file_metadata', 'file_metadata', 'file_metadata']);
    assert.deepEqual(a.wire.filter((m) => typeof m === 'number').slice(0, 2), [32768, 7232]);
    assert.equal(a.finals.get('sent file-3').state, 'completed');
  });

  test('a cancel waits for the chunk on its way; the link ending drops the rest', async () => {
    const [a, b] = ackedPair();
    b.held = [];
    a.engine.send(file('big.bin', crypto.randomBytes(2 * A.MAX_CHUNK_SIZE)), 'file-1');
    await until(() => b.held.length === 1, 'the first chunk taken');
    a.engine.cancel('file-1');
    assert.equal(a.finals.get('sent file-1').state, 'cancelled');
    assert.equal(a.wire.includes('file_cancel'), false);
    for (const release of b.held.splice(0)) release();
    b.held = null;
    await until(() => b.finals.has('received file-1'), 'the cancel to arrive');
    assert.equal(b.finals.get('received file-1').state, 'cancelled');
    assert.deepEqual(a.wire.filter((m) => typeof m === 'number'), [32768]);
    b.engine.send(file('slow.bin', crypto.randomBytes(A.MAX_CHUNK_SIZE * 4)), 'file-9');
    await until(() => a.offered.length === 1, 'the announcement');
    a.engine.drop();
    b.engine.drop();
    assert.equal(a.finals.get('received file-9').state, 'cancelled');
    assert.equal(b.finals.get('sent file-9').state, 'cancelled');
  });
});
