// Presence tags and the pairing secret: the page modules under Node, with Node's WebCrypto.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';

import { nextDaysChange, presenceDays, presenceTag, presenceTags, MAX_TAGS } from '../../src/presence-tags.js';
import { MESSAGE_TYPE, PRESENCE_PROTOCOL, SecretAgreement, combineShares } from '../../src/pairing-secret.js';

const SECRET = '00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff';
const at = (iso) => Date.parse(iso);
// The tag as a peer's implementer would compute it from the documented formula.
const expected = (secret, day) => createHmac('sha256', Buffer.from(secret, 'hex'))
  .update(`dropwave-presence/1|${day}`).digest('hex');

test('tags: the UTC day, and the neighbouring day within an hour of midnight', async () => {
  const cases = [
    // moment -> days announced, and the next moment the list changes
    ['2025-03-14T12:00:00Z', ['2025-03-14'], '2025-03-14T23:00:00Z'],
    ['2025-03-14T00:00:00Z', ['2025-03-14', '2025-03-13'], '2025-03-14T01:00:00Z'],
    ['2025-03-14T00:59:59.999Z', ['2025-03-14', '2025-03-13'], '2025-03-14T01:00:00Z'],
    ['2025-03-14T01:00:00Z', ['2025-03-14'], '2025-03-14T23:00:00Z'],
    ['2025-03-14T22:59:59Z', ['2025-03-14'], '2025-03-14T23:00:00Z'],
    ['2025-03-14T23:00:00Z', ['2025-03-14', '2025-03-15'], '2025-03-15T00:00:00Z'],
    ['2025-12-31T23:30:00Z', ['2025-12-31', '2026-01-01'], '2026-01-01T00:00:00Z'],
    ['2024-02-29T00:10:00Z', ['2024-02-29', '2024-02-28'], '2024-02-29T01:00:00Z'],
  ];
  for (const [moment, days, next] of cases) {
    assert.deepEqual(presenceDays(at(moment)), days, moment);
    assert.equal(nextDaysChange(at(moment)), at(next), moment);
    const tags = await presenceTags([{ identity: 'sha-256 AA', secret: SECRET }], at(moment));
    assert.deepEqual(tags, days.map((day) => ({ tag: expected(SECRET, day), identity: 'sha-256 AA' })), moment);
  }
  // Lowercase hex of a digest; another secret, another tag.
  const tag = await presenceTag(SECRET, '2025-03-14');
  assert.match(tag, /^[0-9a-f]{64}$/);
  assert.notEqual(await presenceTag(SECRET.replace(/^00/, '01'), '2025-03-14'), tag);
  await assert.rejects(presenceTag('', '2025-03-14'));
});

test('tags: devices without a secret have none, and never more than the service takes', async () => {
  const devices = Array.from({ length: 40 }, (_, i) => ({ identity: `sha-256 ${i}`, secret: SECRET.slice(2) + i.toString(16).padStart(2, '0') }));
  devices.splice(3, 0, { identity: 'sha-256 none' }, { identity: 'sha-256 empty', secret: '' });
  // Near midnight each device has two tags: 32 devices fit, the newest first, each whole.
  const tags = await presenceTags(devices, at('2025-03-14T23:30:00Z'));
  assert.equal(tags.length, MAX_TAGS);
  assert.equal(new Set(tags.map((t) => t.identity)).size, 32);
  assert.equal(tags[0].identity, 'sha-256 0');
  assert.ok(!tags.some((t) => t.identity === 'sha-256 none' || t.identity === 'sha-256 empty'));
  assert.equal((await presenceTags(devices, at('2025-03-14T12:00:00Z'))).length, 40);
});

// Two agreements joined back to back, as two links' control channels would be.
function pair({ storedA = null, storedB = null, order = 'ab' } = {}) {
  const out = { a: null, b: null, sentA: [], sentB: [] };
  const a = new SecretAgreement({ send: (m) => out.sentA.push(m), agreed: (s) => { out.a = s; } });
  const b = new SecretAgreement({ send: (m) => out.sentB.push(m), agreed: (s) => { out.b = s; } });
  out.run = async () => {
    const steps = {
      a: () => a.identified('sha-256 AA', 'sha-256 BB', storedA),
      b: () => b.identified('sha-256 BB', 'sha-256 AA', storedB),
      pa: () => a.protocols(['fast-transfer/1', PRESENCE_PROTOCOL]),
      pb: () => b.protocols([PRESENCE_PROTOCOL]),
    };
    for (const step of order) await steps[step]();
    for (const m of out.sentA) await b.receive(m);
    for (const m of out.sentB) await a.receive(m);
  };
  return out;
}

test('secret: both sides agree whatever the order, keep a shared one, and replace a lone one', async () => {
  const secrets = new Set();
  for (const order of [['a', 'b', 'pa', 'pb'], ['pb', 'pa', 'b', 'a'], ['pa', 'b', 'pb', 'a']]) {
    const p = pair({ order });
    await p.run();
    assert.equal(p.sentA.length, 1);
    assert.equal(p.sentA[0].type, MESSAGE_TYPE);
    assert.match(p.sentA[0].share, /^[0-9a-f]{64}$/);
    assert.equal(p.sentA[0].check, undefined);
    assert.match(p.a, /^[0-9a-f]{64}$/);
    assert.equal(p.b, p.a, order.join());
    assert.notEqual(p.a, p.sentA[0].share);
    secrets.add(p.a);
  }
  // Fresh contributions each time: a fresh secret each time.
  assert.equal(secrets.size, 3);

  const kept = pair({ storedA: SECRET, storedB: SECRET, order: ['a', 'b', 'pa', 'pb'] });
  await kept.run();
  assert.equal(kept.a, SECRET);
  assert.equal(kept.b, SECRET);
  assert.equal(kept.sentA[0].check, kept.sentB[0].check);
  assert.ok(!JSON.stringify(kept.sentA).includes(SECRET));

  // One side forgot (or holds another): both take the new one.
  const other = SECRET.replace(/^00/, 'ff');
  for (const [storedA, storedB] of [[SECRET, null], [SECRET, other]]) {
    const p = pair({ storedA, storedB, order: ['a', 'b', 'pa', 'pb'] });
    await p.run();
    assert.equal(p.a, p.b);
    assert.ok(p.a !== SECRET && p.a !== other);
  }
  // The formula, as docs/device-identity.md gives it.
  const lo = { identity: 'sha-256 AA', share: 'aa'.repeat(32) };
  const hi = { identity: 'sha-256 BB', share: 'bb'.repeat(32) };
  const formula = createHmac('sha256', Buffer.from(lo.share + hi.share, 'hex'))
    .update('dropwave-pairing/1|sha-256 AA|sha-256 BB').digest('hex');
  assert.equal(await combineShares(hi, lo), formula);
  assert.equal(await combineShares(lo, hi), formula);
});

test('secret: nothing goes to a peer that does not take part, nor before the device is known', async () => {
  const sent = [];
  const agreed = [];
  const ag = new SecretAgreement({ send: (m) => sent.push(m), agreed: (s) => agreed.push(s) });
  await ag.protocols(['fast-transfer/1', 'folder-transfer/1']);
  await ag.identified('sha-256 AA', 'sha-256 BB', null);
  assert.deepEqual(sent, []);
  const late = new SecretAgreement({ send: (m) => sent.push(m), agreed: (s) => agreed.push(s) });
  await late.protocols([PRESENCE_PROTOCOL]);
  // Not well formed, or before the device is known: nothing agreed.
  for (const bad of [{ type: MESSAGE_TYPE }, { type: MESSAGE_TYPE, share: 'AA'.repeat(32) }, { type: MESSAGE_TYPE, share: 'aa' }]) {
    await late.receive(bad);
  }
  await late.receive({ type: MESSAGE_TYPE, share: 'cd'.repeat(32) });
  assert.deepEqual(sent, []);
  assert.deepEqual(agreed, []);
  await late.identified('sha-256 AA', 'sha-256 BB', null);
  assert.equal(sent.length, 1);
  assert.equal(agreed.length, 1);
});
