// SHA-256, HMAC-SHA-256, the file digest, the safety number and identifiers under Node, once
// with Node's WebCrypto and once as in a page outside a secure context: a global `crypto`
// with getRandomValues only, so the embedded implementation is loaded and used.
import '../lib/page-vendor.mjs';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import nodeCrypto, { webcrypto } from 'node:crypto';

import { createSha256, hmacSha256, sha256 } from '../../src/sha256.js';
import { digestOfBlob, createFileHasher } from '../../src/transfer.js';
import { safetyNumber } from '../../src/safety-number.js';
import { randomId } from '../../src/random-id.js';

const MiB = 1024 * 1024;
const hex = (buffer) => Buffer.from(buffer).toString('hex');
const nodeSha = (bytes) => nodeCrypto.createHash('sha256').update(bytes).digest('hex');

// Runs `fn` with a global crypto that only has getRandomValues, as a page on plain http has.
async function insecure(fn) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  const bare = { getRandomValues: (array) => webcrypto.getRandomValues(array) };
  Object.defineProperty(globalThis, 'crypto', { value: bare, configurable: true, writable: true });
  try {
    assert.equal(globalThis.crypto.subtle, undefined);
    assert.equal(globalThis.crypto.randomUUID, undefined);
    return await fn();
  } finally {
    Object.defineProperty(globalThis, 'crypto', saved);
  }
}

// Both ways: [WebCrypto's answer, the embedded implementation's answer].
const bothWays = async (fn) => [await fn(), await insecure(fn)];

// Deterministic bytes that differ from segment to segment.
function pattern(size, seed = 1) {
  const bytes = new Uint8Array(size);
  let x = seed;
  for (let i = 0; i < size; i += 1) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

// The documented file digest, computed here with Node's own hash.
function listDigest(bytes) {
  const list = [];
  for (let at = 0; at < bytes.length; at += MiB) {
    list.push(nodeCrypto.createHash('sha256').update(bytes.subarray(at, at + MiB)).digest());
  }
  return nodeSha(Buffer.concat(list));
}

const SIZES = [0, 1, 55, 56, 63, 64, 65, MiB - 1, MiB, MiB + 1, 5 * MiB + 7];

describe('SHA-256 with and without WebCrypto', () => {
  test('one-shot, for sizes around the block and segment edges, equals Node\'s hash', async () => {
    for (const size of SIZES) {
      const data = pattern(size, size);
      const [platform, embedded] = await bothWays(async () => hex(await sha256(data)));
      assert.equal(platform, nodeSha(data), `size ${size}`);
      assert.equal(embedded, platform, `size ${size}`);
    }
  });

  test('published test vectors', async () => {
    const vectors = [
      ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
      ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
      ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
        '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
      ['abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu',
        'cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1'],
      ['a'.repeat(1000000), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
    ];
    for (const [text, want] of vectors) {
      const data = new TextEncoder().encode(text);
      assert.deepEqual(await bothWays(async () => hex(await sha256(data))), [want, want], text.slice(0, 20));
    }
  });

  test('takes an ArrayBuffer or any view, over exactly its bytes', async () => {
    const whole = pattern(3000);
    const inner = whole.subarray(7, 2900);
    for (const data of [inner, new DataView(whole.buffer, 7, 2893), new Uint32Array(whole.buffer, 8, 700),
      whole.buffer.slice(7, 2900)]) {
      const want = nodeSha(new Uint8Array(data.buffer || data, data.byteOffset || 0, data.byteLength));
      assert.deepEqual(await bothWays(async () => hex(await sha256(data))), [want, want]);
    }
    await insecure(() => assert.rejects(sha256('text'), TypeError));
  });

  test('the bytes as they were at the call are hashed, even while the implementation loads', async () => {
    // A fresh copy of the module: its embedded implementation is not loaded yet.
    const fresh = await import(`../../src/sha256.js?fresh=${Date.now()}`);
    const data = pattern(1000);
    const want = nodeSha(data);
    const got = await insecure(() => {
      const pending = fresh.sha256(data);
      data.fill(0);
      return pending;
    });
    assert.equal(hex(got), want);
  });

  test('incremental: any cut into parts gives the one-shot digest', async () => {
    const data = pattern(3 * MiB + 5);
    const want = nodeSha(data);
    for (const cuts of [[], [0, 0], [1], [63, 64, 65], [MiB, 2 * MiB], [17, MiB + 3, 3 * MiB + 4]]) {
      const run = async () => {
        const h = createSha256();
        let at = 0;
        for (const cut of [...cuts, data.length]) {
          h.update(data.subarray(at, cut));
          at = cut;
        }
        return hex(await h.digest());
      };
      assert.deepEqual(await bothWays(run), [want, want], JSON.stringify(cuts));
    }
    const once = createSha256();
    await once.digest();
    assert.throws(() => once.update(data), /digest already taken/);
  });

  test('HMAC-SHA-256: the RFC 4231 cases and a long message equal Node\'s HMAC', async () => {
    const cases = [
      [Buffer.alloc(20, 0x0b), Buffer.from('Hi There')],
      [Buffer.from('Jefe'), Buffer.from('what do ya want for nothing?')],
      [Buffer.alloc(20, 0xaa), Buffer.alloc(50, 0xdd)],
      [Buffer.from('0102030405060708090a0b0c0d0e0f10111213141516171819', 'hex'), Buffer.alloc(50, 0xcd)],
      [Buffer.alloc(131, 0xaa), Buffer.from('Test Using Larger Than Block-Size Key - Hash Key First')],
      [Buffer.from(pattern(64)), pattern(2 * MiB + 1)],
    ];
    assert.equal(nodeCrypto.createHmac('sha256', cases[1][0]).update(cases[1][1]).digest('hex'),
      '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843');
    for (const [key, message] of cases) {
      const want = nodeCrypto.createHmac('sha256', key).update(message).digest('hex');
      assert.deepEqual(await bothWays(async () => hex(await hmacSha256(key, message))), [want, want]);
    }
  });
});

describe('what the page computes with SHA-256, without WebCrypto', () => {
  test('the sha256-1mib-list digest of a Blob is the same both ways', async () => {
    for (const size of [0, 1, MiB - 1, MiB, MiB + 1, 4 * MiB, 9 * MiB + 3]) {
      const data = pattern(size, size + 3);
      const blob = new Blob([data]);
      assert.deepEqual(await bothWays(() => digestOfBlob(blob)), [listDigest(data), listDigest(data)], `size ${size}`);
    }
  });

  test('the sender\'s hasher gives the receiver\'s digest both ways', async () => {
    const data = pattern(2 * MiB + 9);
    const send = async () => {
      const hasher = createFileHasher();
      for (let at = 0; at < data.length; at += MiB) hasher.add(data.subarray(at, at + MiB));
      return hasher.finish();
    };
    assert.deepEqual(await bothWays(send), [listDigest(data), listDigest(data)]);
  });

  test('the safety number is the same both ways', async () => {
    const fp = (byte) => Array(32).fill(byte).join(':');
    const sdp = (f) => `v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 ${f}\r\n`;
    for (const [a, b] of [['AB', '0c'], ['00', 'FF'], ['5e', '5e']]) {
      const [platform, embedded] = await bothWays(() => safetyNumber(sdp(fp(a)), sdp(fp(b))));
      assert.match(platform, /^\d{5} \d{5} \d{5}$/);
      assert.equal(embedded, platform);
    }
  });

  test('identifiers come from getRandomValues alone', async () => {
    const ids = await insecure(() => Array.from({ length: 50 }, () => randomId()));
    for (const id of ids) assert.match(id, /^[0-9a-f]{32}$/);
    assert.equal(new Set(ids).size, ids.length);
    assert.match(await insecure(() => randomId(4)), /^[0-9a-f]{8}$/);
  });
});
