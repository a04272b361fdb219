// The page's presence under Node, with a manual clock: what it announces to the service and
// when, which devices it takes for online, and how it answers a request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as pause } from 'node:timers/promises';

import { createPresence } from '../../src/presence.js';
import { presenceTag } from '../../src/presence-tags.js';
import { manualClock } from '../lib/manual-clock.mjs';

const secretOf = (n) => n.toString(16).padStart(64, '0');
const device = (n, more = {}) => ({ identity: `sha-256 ${n}`, name: `Device ${n}`, secret: secretOf(n), ...more });

function setUp({ start = '2025-03-14T12:00:00Z', autoAccept = false, busy = false } = {}) {
  const clock = manualClock(Date.parse(start));
  const sent = [];
  const seen = { requests: [], ended: 0 };
  const presence = createPresence({
    emit: (name, payload) => sent.push([name, payload]),
    store: () => null,
    autoAccept: () => autoAccept,
    busy: () => busy,
    events: {
      changed: () => {},
      request: (record) => seen.requests.push(record),
      requestEnded: () => { seen.ended += 1; },
      accepted: () => {},
      refused: () => {},
      stored: () => {},
    },
    world: clock,
  });
  const announced = () => sent.filter(([name]) => name === 'presence-announce').map(([, p]) => p.tags);
  // Tags are computed off the clock's timers (WebCrypto): wait for the count to move.
  const settle = async (count) => {
    for (let i = 0; i < 200 && announced().length < count; i += 1) await pause(5);
  };
  return { clock, sent, seen, presence, announced, settle };
}

test('announces on connection, on change and at the day change; never the same list twice', async () => {
  const { clock, presence, announced, settle } = setUp({ start: '2025-03-14T22:58:00Z' });
  await presence.setDevices([device(1), { identity: 'sha-256 plain', name: 'No secret' }]);
  assert.deepEqual(announced(), [], 'nothing before a connection');
  presence.connectionOpened();
  const today = await presenceTag(secretOf(1), '2025-03-14');
  const tomorrow = await presenceTag(secretOf(1), '2025-03-15');
  assert.deepEqual(announced(), [[today]]);
  await presence.setDevices([device(1)]);
  assert.equal(announced().length, 1, 'an unchanged list is not sent again');
  // 23:00 UTC: the next day's tag joins.
  clock.advance(3 * 60 * 1000);
  await settle(2);
  assert.deepEqual(announced()[1], [today, tomorrow].sort());
  // A new connection holds nothing yet: the list goes again. Forgetting lets the tag go.
  presence.connectionClosed();
  presence.connectionOpened();
  assert.equal(announced().length, 3);
  await presence.setDevices([]);
  assert.deepEqual(announced().at(-1), []);
});

test('at most 10 announcements a minute; the latest list goes once the rate allows', async () => {
  const { clock, presence, announced, settle } = setUp();
  presence.connectionOpened();
  for (let n = 1; n <= 14; n += 1) await presence.setDevices([device(n)]);
  assert.equal(announced().length, 10);
  clock.advance(6000);
  await settle(11);
  assert.equal(announced().length, 11);
  assert.deepEqual(announced()[10], [await presenceTag(secretOf(14), '2025-03-14')]);
  clock.advance(60000);
  assert.equal(announced().length, 11, 'nothing more waits');
});

test('online by tag; a request answered by the person, at once when busy, or alone for a verified device', async () => {
  const verified = device(2, { verified: true });
  const cases = [
    // setup, record asking -> what goes to the service, prompt shown, taken as trusted
    [{}, device(1), null, true, null],
    [{ busy: true }, device(1), false, false, null],
    [{ autoAccept: true }, device(1), null, true, null],
    [{ autoAccept: true }, verified, true, false, true],
  ];
  for (const [options, record, sentAnswer, prompted, trusted] of cases) {
    const { presence, sent, seen } = setUp(options);
    presence.connectionOpened();
    await presence.setDevices([record]);
    const tag = await presenceTag(record.secret, '2025-03-14');
    presence.onPresence({ tag: 'f'.repeat(64), online: true });
    presence.onPresence({ tag, online: true });
    assert.deepEqual(Array.from(presence.onlineIdentities()), [record.identity]);
    presence.onRequest({ tag });
    const answer = () => sent.filter(([name]) => name === 'presence-answer').map(([, p]) => p);
    assert.deepEqual(answer(), sentAnswer === null ? [] : [{ tag, accept: sentAnswer }], JSON.stringify(options));
    assert.equal(seen.requests.length, prompted ? 1 : 0);
    if (prompted) presence.answer(true);
    const taken = presence.takeAnswered();
    assert.equal(taken?.trusted ?? null, prompted ? false : trusted);
    assert.equal(presence.takeAnswered(), null);
    presence.onPresence({ tag, online: false });
    assert.equal(presence.onlineIdentities().size, 0);
  }
});
