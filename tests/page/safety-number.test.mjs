// The safety number under Node: the page module as the page loads it, with Node's WebCrypto.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import * as S from '../../src/safety-number.js';

const fp = (byte) => Array(32).fill(byte).join(':');
const FP_A = fp('AB');
const FP_B = fp('0c');
const FP_M = fp('77');
// A description as the webview writes it: CRLF lines, one fingerprint per media section.
const sdp = (...fingerprints) => ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
  ...fingerprints.map((f) => `a=fingerprint:${f}`), 'a=setup:actpass', 'a=sctp-port:5000', ''].join('\r\n');

describe('safety number', () => {
  test('is the first 64 bits of SHA-256 over the domain and both sorted identities, mod 10^15, in groups of five', async () => {
    const code = await S.safetyNumber(sdp(`sha-256 ${FP_A}`), sdp(`sha-256 ${FP_B}`));
    const ends = [`sha-256 ${FP_A}`, `sha-256 ${FP_B.toUpperCase()}`].sort();
    const hash = crypto.createHash('sha256').update(`Kestrovane Dropwave safety number v1\n${ends[0]}\n${ends[1]}`).digest();
    const want = (hash.readBigUInt64BE(0) % 10n ** 15n).toString().padStart(15, '0');
    assert.equal(code, `${want.slice(0, 5)} ${want.slice(5, 10)} ${want.slice(10)}`);
    assert.match(code, /^\d{5} \d{5} \d{5}$/);
  });

  test('both ends of one link get the same code; a relay in the middle gives each end another', async () => {
    const [a, b, m] = [sdp(`sha-256 ${FP_A}`), sdp(`sha-256 ${FP_B}`), sdp(`sha-256 ${FP_M}`)];
    const honestA = await S.safetyNumber(a, b);
    assert.equal(await S.safetyNumber(b, a), honestA);
    const relayedA = await S.safetyNumber(a, m);
    const relayedB = await S.safetyNumber(b, m);
    assert.notEqual(relayedA, relayedB);
    assert.notEqual(relayedA, honestA);
  });

  test('fingerprints are compared in one form: case, order, repeats and line ends do not matter', async () => {
    const base = await S.safetyNumber(sdp(`sha-256 ${FP_A}`, `sha-1 ${fp('01').slice(0, 59)}`), sdp(`sha-256 ${FP_B}`));
    const cases = [
      [sdp(`SHA-256 ${FP_A.toLowerCase()}`, `sha-1 ${fp('01').slice(0, 59)}`), sdp(`sha-256 ${FP_B}`)],
      [sdp(`sha-1 ${fp('01').slice(0, 59)}`, `sha-256 ${FP_A}`, `sha-256 ${FP_A}`), sdp(`sha-256 ${FP_B}`)],
      [sdp(`sha-256 ${FP_A}`, `sha-1 ${fp('01').slice(0, 59)}`).replace(/\r\n/g, '\n'), sdp(`sha-256 ${FP_B}`)],
    ];
    for (const [local, remote] of cases) assert.equal(await S.safetyNumber(local, remote), base);
  });

  test('no code without a fingerprint on both sides; malformed lines count as none', async () => {
    const good = sdp(`sha-256 ${FP_A}`);
    for (const other of [null, undefined, '', sdp(), sdp('sha-256'), sdp('sha-256 XY:ZZ'), sdp(`sha-256 ${FP_B} extra`),
      `a=fingerprint:sha-256 ${FP_B}`.replace('a=', 'b=')]) {
      assert.equal(await S.safetyNumber(good, other), null, JSON.stringify(other));
      assert.equal(await S.safetyNumber(other, good), null, JSON.stringify(other));
    }
  });

  test('keeps leading zeros', () => {
    const buffer = new ArrayBuffer(32);
    new DataView(buffer).setUint32(4, 42);
    assert.equal(S.formatDigits(buffer), '00000 00000 00042');
  });
});
