// Presence tags against a real dropwave-signal: the stock client on one node, and on two nodes over a
// real redis-server.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { client, closeClients, connected, next, silent, startServer } from './helpers.mjs';
import { startNode, startRedis } from './cluster-fixture.mjs';

const texts = {
  offline: 'The other device is not online.',
  declined: 'The other device declined the connection.',
  timeout: 'The other device did not answer the connection request.',
  invalid: 'Invalid presence tags.',
  tooMany: 'Too many presence tags: at most 64.',
  tooOften: 'Too many presence updates. Try again in a minute.',
  connectsTooOften: 'Too many connection requests. Try again in a minute.',
};

// As the page derives them: an HMAC of a shared secret and the UTC day.
const tagOf = (secret, day = '2026-12-16') => crypto.createHmac('sha256', secret).update(day).digest('hex');
const fresh = () => tagOf(crypto.randomBytes(16));

const announce = (socket, tags) => socket.emit('presence-announce', { tags });

// Two connections that hold one tag, each told of the other.
async function matched(urlA, urlB = urlA) {
  const tag = fresh();
  const a = await connected(client(urlA));
  const b = await connected(client(urlB));
  announce(a, [tag, fresh()]);
  assert.ok(await silent(a, 'presence', 300), 'a tag held alone says nothing');
  const seen = [next(a, 'presence'), next(b, 'presence')];
  announce(b, [tag]);
  for (const [event] of await Promise.all(seen)) assert.deepEqual(event, { tag, online: true });
  return { a, b, tag };
}

// a asks, b accepts: b has a's place as a creator has its joiner's; both then talk as two peers.
async function connectAndTalk(a, b, tag) {
  const request = next(b, 'presence-request');
  a.emit('presence-connect', { tag });
  assert.deepEqual((await request)[0], { tag });
  const result = next(a, 'presence-result');
  const joined = next(b, 'peer-joined');
  b.emit('presence-answer', { tag, accept: true });
  assert.deepEqual((await result)[0], { tag, accepted: true });
  assert.deepEqual((await joined)[0], { peerId: a.id });
  const offer = next(a, 'offer-received');
  b.emit('offer', { target: a.id, offer: { type: 'offer', sdp: 'v=0' } });
  assert.deepEqual((await offer)[0], { from: b.id, offer: { type: 'offer', sdp: 'v=0' } });
  const answer = next(b, 'answer-received');
  a.emit('answer', { target: b.id, answer: { type: 'answer', sdp: 'v=0' } });
  assert.deepEqual((await answer)[0], { answer: { type: 'answer', sdp: 'v=0' } });
}

describe('presence on one server', () => {
  let server;
  before(async () => { server = await startServer(['--mode', 'public']); });
  after(async () => {
    closeClients();
    assert.equal(await server.stop(), 0);
    assert.ok(!/[0-9a-f]{16}/.test(server.log()), 'no tag in full in the log');
  });

  it('tells two holders of a tag of each other, and of a parting', async () => {
    const { a, b, tag } = await matched(server.url);
    const c = await connected(client(server.url));
    announce(c, [tag]);  // a third holder of the tag: nothing, to anyone
    assert.ok(await silent(c, 'presence', 300));
    const gone = next(a, 'presence');
    b.disconnect();
    assert.deepEqual((await gone)[0], { tag, online: false });
    // The third takes the place that was freed.
    const seen = [next(a, 'presence', 8000), next(c, 'presence', 8000)];
    for (const [event] of await Promise.all(seen)) assert.deepEqual(event, { tag, online: true });
    const dropped = next(c, 'presence');
    announce(a, []);
    assert.deepEqual((await dropped)[0], { tag, online: false });
    closeClients();
  });

  it('makes a working room on accept', async () => {
    const { a, b, tag } = await matched(server.url);
    await connectAndTalk(a, b, tag);
    const metrics = await (await fetch(`${server.url}/metrics`)).text();
    const value = (name) => Number(new RegExp(`^${name} (\\S+)$`, 'm').exec(metrics)?.[1]);
    assert.equal(value('dropwave_signal_presence_tags'), 3, 'a holds two, b one');
    assert.equal(value('dropwave_signal_presence_connects_total'), 1);
    assert.equal(value('dropwave_signal_pairs'), 1);
    const left = next(b, 'peer-left');
    a.disconnect();
    await left;
  });

  it('answers a tag held by one side only as an offline one, and a decline and a timeout plainly', { timeout: 60000 }, async () => {
    const { a, b, tag } = await matched(server.url);
    const lone = fresh();
    announce(a, [tag, lone]);
    for (const t of [lone, fresh()]) {  // held by the asker alone; held by nobody
      a.emit('presence-connect', { tag: t });
      assert.deepEqual((await next(a, 'presence-result'))[0], { tag: t, accepted: false, reason: 'offline', message: texts.offline });
    }
    assert.ok(await silent(b, 'presence-request', 300), 'the other side hears of none of it');

    const request = next(b, 'presence-request');
    a.emit('presence-connect', { tag });
    await request;
    b.emit('presence-answer', { tag, accept: false });
    assert.deepEqual((await next(a, 'presence-result'))[0], { tag, accepted: false, reason: 'declined', message: texts.declined });

    const again = next(b, 'presence-request');
    a.emit('presence-connect', { tag });
    await again;
    const cancel = next(b, 'presence-cancel', 35000);
    assert.deepEqual((await next(a, 'presence-result', 35000))[0], { tag, accepted: false, reason: 'timeout', message: texts.timeout });
    assert.deepEqual((await cancel)[0], { tag });
  });

  it('holds announcements and requests to their limits', async () => {
    const a = await connected(client(server.url));
    const cases = [
      [Array.from({ length: 65 }, fresh), texts.tooMany],
      [['x'], texts.invalid],
      [[fresh().toUpperCase()], texts.invalid],
    ];
    for (const [tags, text] of cases) {
      a.emit('presence-announce', { tags });
      assert.equal((await next(a, 'error-message'))[0], text);
    }
    a.emit('presence-announce', 'not an object');
    assert.equal((await next(a, 'error-message'))[0], texts.invalid);
    for (let i = 0; i < 6; i++) a.emit('presence-announce', { tags: [] });
    assert.ok(await silent(a, 'error-message', 300), 'ten a minute');
    a.emit('presence-announce', { tags: [] });
    assert.equal((await next(a, 'error-message'))[0], texts.tooOften);

    const b = await connected(client(server.url));
    for (let i = 0; i < 6; i++) {
      b.emit('presence-connect', { tag: fresh() });
      assert.equal((await next(b, 'presence-result'))[0].reason, 'offline');
    }
    b.emit('presence-connect', { tag: fresh() });
    assert.equal((await next(b, 'error-message'))[0], texts.connectsTooOften);

    // Past the server's payload limit the connection ends, as for any event.
    const c = await connected(client(server.url, ['websocket']));
    const closed = next(c, 'disconnect');
    c.emit('presence-announce', { tags: Array.from({ length: 2000 }, fresh) });
    await closed;
  });
});

describe('presence across two nodes over redis', () => {
  let redis;
  let nodes = [];
  before(async () => {
    redis = await startRedis();
    nodes = await Promise.all([0, 1].map(() => startNode(redis.url)));
  });
  after(async () => {
    closeClients();
    for (const n of nodes) if (n.proc.signalCode !== 'SIGKILL') assert.equal(await n.stop(), 0);
    await redis?.remove();
  });

  it('matches holders on two nodes, makes their room, and takes a dead node\'s tags offline', { timeout: 30000 }, async () => {
    const { a, b, tag } = await matched(nodes[0].url, nodes[1].url);
    await connectAndTalk(b, a, tag);  // the asker on the second node this time

    const second = await matched(nodes[0].url, nodes[1].url);
    const gone = next(second.a, 'presence', 10000);
    const left = next(a, 'peer-left', 10000);
    nodes[1].proc.kill('SIGKILL');
    assert.deepEqual((await gone)[0], { tag: second.tag, online: false });
    await left;
    // Held alone now: a request is answered as for an offline tag.
    second.a.emit('presence-connect', { tag: second.tag });
    assert.equal((await next(second.a, 'presence-result'))[0].reason, 'offline');
  });
});
