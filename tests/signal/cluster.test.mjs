// Three dropwave-signal nodes on one redis-server behind HAProxy act as one service.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { client, closeClients, connected, next, silent } from './helpers.mjs';
import { agentFrom, sourcesByNode, startHaproxy, startNode, startRedis, waitFor } from './cluster-fixture.mjs';

const texts = {
  unavailable: 'The service is temporarily unavailable. Try again in a moment.',
  unknown: 'Session not found. Check the code and try again.',
};

describe('signaling cluster', () => {
  let redis;
  let nodes = [];
  let lb;
  let sources;  // node name in the balancer -> source addresses that reach it
  const nodeName = (i) => `node${i + 1}`;

  before(async () => {
    redis = await startRedis();
    // Every node with the same relay, as a service's nodes are set up alike.
    nodes = await Promise.all([0, 1, 2].map(() => startNode(redis.url, ['--max-failed-joins', '3', '--turn-url', 'turn:127.0.0.1:3478'],
      { DROPWAVE_SIGNAL_TURN_SECRET: 'cluster-test-secret' })));
    lb = await startHaproxy(nodes.map((n) => n.port));
    sources = await sourcesByNode(lb.url, 3);
    assert.ok(Object.keys(sources).length >= 2, `sources reach at least two nodes: ${JSON.stringify(sources)}`);
  });
  after(async () => {
    closeClients();
    await lb?.stop();
    for (const n of nodes) {
      if (n.proc.signalCode === 'SIGKILL') continue;  // the one killed on purpose
      assert.equal(await n.stop(), 0, 'SIGTERM stops a node cleanly');
    }
    await redis?.remove();
    for (const n of nodes) assert.ok(!/:\/\/[^@\s]*:[^*@\s]+@/.test(n.log()), 'no password in the log');
  });

  // A client through the balancer from a source address that reaches the given node.
  const via = (node, k, transports) => client(lb.url, transports, { agent: agentFrom(sources[node][k]) });
  const twoNodes = () => Object.keys(sources).slice(0, 2);

  async function crossPair(ta, tb) {
    const [n1, n2] = twoNodes();
    const a = await connected(via(n1, 0, ta));
    const b = await connected(via(n2, 0, tb));
    a.emit('create-room');
    const [code] = await next(a, 'room-created');
    // Each member hears of its relay from its own node before the link starts.
    const relays = [next(a, 'ice-servers'), next(b, 'ice-servers')];
    b.emit('join-room', code);
    const [joined] = await next(a, 'peer-joined');
    assert.deepEqual(joined, { peerId: b.id });
    for (const [servers] of await Promise.all(relays)) assert.deepEqual(servers.iceServers[0].urls, ['turn:127.0.0.1:3478']);
    return { a, b, code, n1, n2 };
  }

  const transportCases = [
    ['default options', undefined, undefined],
    ['polling only', ['polling'], ['polling']],
    ['websocket creator, polling joiner', ['websocket'], ['polling']],
  ];
  for (const [name, ta, tb] of transportCases) {
    it(`pairs across nodes and relays every message there and back: ${name}`, async () => {
      const { a, b } = await crossPair(ta, tb);
      const offer = { type: 'offer', sdp: 'v=0\r\na=x:é ✓ "q"\r\n', n: [1, 2.5, null, true] };
      a.emit('offer', { target: b.id, offer });
      assert.deepEqual(await next(b, 'offer-received'), [{ from: a.id, offer }]);
      const answer = { type: 'answer', sdp: 'v=0\r\n' };
      b.emit('answer', { target: a.id, answer });
      assert.deepEqual(await next(a, 'answer-received'), [{ answer }]);
      for (let i = 0; i < 4; i++) {
        const candidate = { candidate: `candidate:${i} 1 udp 2122260223 10.0.0.1 5000${i} typ host`, sdpMid: '0', sdpMLineIndex: 0 };
        const [from, to] = i % 2 ? [a, b] : [b, a];
        from.emit('ice-candidate', { target: to.id, candidate });
        assert.deepEqual(await next(to, 'ice-candidate-received'), [{ candidate }]);
      }
      // Naming anyone but the partner relays nothing.
      a.emit('offer', { target: 'someone-else', offer });
      assert.ok(await silent(b, 'offer-received', 200));
      b.disconnect();
      await next(a, 'peer-left');
      a.disconnect();
    });
  }

  it('gives a code to one join only, whichever node the second joiner reaches', async () => {
    const { a, code, n1 } = await crossPair(['websocket'], ['websocket']);
    const c = await connected(via(n1, 1, ['websocket']));
    c.emit('join-room', code);
    assert.deepEqual(await next(c, 'error-message'), [texts.unknown]);
    assert.ok(await silent(a, 'peer-joined', 200));
    closeClients();
  });

  it('counts the failed joins of a forwarded address on every node', { timeout: 60000 }, async () => {
    const [n1, n2] = twoNodes();
    const source = sources[n1][1];
    const creator = await connected(client(nodes[0].url, ['websocket']));
    creator.emit('create-room');
    const [code] = await next(creator, 'room-created');
    const wrong = code === '000000' ? '000001' : '000000';
    // Through the balancer: the node counts the address it forwards, not the balancer's.
    for (const guess of [wrong, wrong, '12345']) {
      const g = await connected(via(n1, 1, ['websocket']));
      g.emit('join-room', guess);
      await next(g, 'error-message');
    }
    const other = await connected(via(n2, 1, ['polling']));
    other.emit('join-room', wrong);
    assert.deepEqual(await next(other, 'error-message'), [texts.unknown], 'another address is not held back');
    // Straight to another node from the same address: the count is shared, so even the live code
    // waits there until the address may fail once more (a third of a minute), then gets in.
    const index = Number(n2.replace('node', '')) - 1;
    const last = await connected(client(nodes[index].url, ['polling'], { agent: agentFrom(source) }));
    last.emit('join-room', code);
    assert.ok(await silent(creator, 'peer-joined', 300));
    assert.deepEqual(await next(creator, 'peer-joined', 25000), [{ peerId: last.id }]);
    closeClients();
  });

  it('lets a right code in from a /24 whose neighbours used up its failed joins on other nodes', { timeout: 60000 }, async () => {
    // Straight to the nodes from 127.0.1.0/24, which no other test uses: three failed joins a minute
    // per address here, 30 per /24, spent by ten neighbours spread over the nodes.
    const on = (i, address) => client(nodes[i % nodes.length].url, ['websocket'], { agent: agentFrom(address) });
    const creator = await connected(client(nodes[0].url, ['websocket']));
    creator.emit('create-room');
    const [code] = await next(creator, 'room-created');
    const wrong = code === '000000' ? '000001' : '000000';
    for (let i = 0; i < 10; i++) {
      const guesser = await connected(on(i, `127.0.1.${10 + i}`));
      for (let k = 0; k < 3; k++) {
        guesser.emit('join-room', wrong);
        assert.deepEqual(await next(guesser, 'error-message'), [texts.unknown]);
      }
    }
    // Slowed until the /24 may fail once more (2 s), then in: never refused.
    const joiner = await connected(on(1, '127.0.1.20'));
    joiner.emit('join-room', code);
    const answer = await Promise.race([next(creator, 'peer-joined', 10000), next(joiner, 'error-message', 10000)]);
    assert.deepEqual(answer, [{ peerId: joiner.id }]);
    closeClients();
  });

  it('keeps running pairs and refuses new rooms while redis is away, and recovers by itself', async () => {
    const node = nodes[2];
    // A pair on one node, and one across nodes.
    const a = await connected(client(node.url, ['websocket']));
    const b = await connected(client(node.url, ['polling']));
    a.emit('create-room');
    b.emit('join-room', (await next(a, 'room-created'))[0]);
    await next(a, 'peer-joined');
    // And a code waiting through the outage.
    const waiting = await connected(client(nodes[0].url, ['websocket']));
    waiting.emit('create-room');
    const [waitingCode] = await next(waiting, 'room-created');

    await redis.stop('SIGKILL');
    await waitFor('the node to notice', () => /redis \S+ lost/.test(node.log()));
    const health = await fetch(`${node.url}/healthz`);
    assert.deepEqual([health.status, await health.text()], [503, 'unavailable\nredis: down\n']);
    assert.match(await (await fetch(`${node.url}/metrics`)).text(), /^dropwave_signal_redis_up 0$/m);
    for (const event of ['create-room', 'join-room']) {
      const c = await connected(client(node.url, ['websocket']));
      c.emit(event, '123456');
      assert.deepEqual(await next(c, 'error-message'), [texts.unavailable]);
    }
    a.emit('offer', { target: b.id, offer: { sdp: 'still here' } });
    assert.deepEqual(await next(b, 'offer-received'), [{ from: a.id, offer: { sdp: 'still here' } }]);
    b.emit('answer', { target: a.id, answer: { sdp: 'and back' } });
    assert.deepEqual(await next(a, 'answer-received'), [{ answer: { sdp: 'and back' } }]);

    await redis.start();
    await waitFor('every node back on redis', () => nodes.every((n) => (n.log().match(/redis \S+ connected/g) || []).length === 2), 15000);
    assert.equal(await (await fetch(`${node.url}/healthz`)).text(), 'ok\nredis: up\n');
    for (const n of nodes) {
      // The outage is logged once as it starts and once as it ends, however many requests came.
      assert.equal((n.log().match(/redis \S+ (lost|unreachable)/g) || []).length, 1, n.log());
    }
    const { a: x, b: y } = await crossPair(['websocket'], ['websocket']);
    x.emit('offer', { target: y.id, offer: {} });
    await next(y, 'offer-received');
    for (const n of nodes) assert.match(await (await fetch(`${n.url}/metrics`)).text(), /^dropwave_signal_redis_up 1$/m);
    // The store came back empty; the node claimed its waiting code again.
    const late = await connected(client(nodes[1].url, ['websocket']));
    late.emit('join-room', waitingCode);
    assert.deepEqual(await next(waiting, 'peer-joined'), [{ peerId: late.id }]);
    b.disconnect();
    await next(a, 'peer-left');
    closeClients();
  });

  it('tells the partner of a killed node\'s member that its peer left, within 10 s', async () => {
    const { a, b, n1 } = await crossPair(['websocket'], ['websocket']);
    const victim = nodes[Number(n1.replace('node', '')) - 1];
    victim.proc.kill('SIGKILL');
    const started = Date.now();
    await next(b, 'peer-left', 10000);
    assert.ok(Date.now() - started < 10000);
  });
});
