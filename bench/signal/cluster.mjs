// Paired sessions per second and CPU per session for dropwave-signal alone, and for one, two and
// three nodes on one redis-server, in one run; prints the figures as Markdown.
//   Clients go straight to the nodes, the creator to node i and the joiner to node i+1, so that with
//   two or more nodes every pair spans two nodes; the last row puts HAProxy (the sample configuration)
//   in front of three nodes, with clients from 127.0.0.2.. so that the balancer spreads them.
import { agentFrom, startHaproxy, startRedis, redisCommand, waitFor } from '../../tests/signal/cluster-fixture.mjs';
import { startServer } from '../../tests/signal/helpers.mjs';
import { cpuSeconds, runSessions, session } from './common.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const SESSIONS = arg('sessions', 400);
const CONCURRENCY = arg('concurrency', 32);
const ROUNDS = arg('rounds', 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const nodeArgs = ['--quiet', '--mode', 'public', '--trusted-proxy', '127.0.0.1', '--max-connections-per-address', '1000000', '--max-packets-per-second', '100000'];

async function commandStats(port) {
  const text = await redisCommand(port, 'INFO', 'commandstats');
  const calls = {};
  for (const m of text.matchAll(/cmdstat_(\w+):calls=(\d+)/g)) calls[m[1]] = Number(m[2]);
  return calls;
}

async function setUp(nodes, { redis: withRedis = true, balancer = false } = {}) {
  const redis = withRedis ? await startRedis() : null;
  const servers = [];
  for (let i = 0; i < nodes; i++) servers.push(await startServer([...nodeArgs, ...(redis ? ['--redis', redis.url] : [])]));
  if (redis) {
    // Every node's heartbeat is in the store: all of them are in.
    await waitFor('the nodes to join', async () => Number((await redisCommand(redis.port, 'EVAL',
      "return #redis.call('KEYS', 'dropwave:alive:*')", '0')).slice(1)) === nodes);
  }
  const lb = balancer ? await startHaproxy(servers.map((s) => s.port)) : null;
  let turn = 0;
  const run = () => {
    const i = turn++;
    if (lb) {
      const source = (k) => ({ agent: agentFrom(`127.0.0.${2 + ((2 * i + k) % 200)}`) });
      return session(lb.url, lb.url, { creator: source(0), joiner: source(1) });
    }
    return session(servers[i % nodes].url, servers[(i + 1) % nodes].url);
  };
  const pids = { nodes: servers.map((s) => s.proc.pid), redis: redis ? [redis.proc.pid] : [], lb: lb ? [lb.pid] : [] };
  return {
    run, redis, pids,
    async tearDown() {
      await lb?.stop();
      for (const s of servers) await s.stop();
      await redis?.remove();
    },
  };
}

const cpuOf = (pids) => pids.reduce((t, pid) => t + cpuSeconds(pid), 0);

async function round(setup) {
  await sleep(300);
  const cpu0 = { nodes: cpuOf(setup.pids.nodes), redis: cpuOf(setup.pids.redis), lb: cpuOf(setup.pids.lb) };
  const gen0 = process.cpuUsage();
  const stats0 = setup.redis ? await commandStats(setup.redis.port) : {};
  const { done, failed, seconds } = await runSessions(SESSIONS, CONCURRENCY, setup.run);
  const gen = process.cpuUsage(gen0);
  await sleep(300);
  const stats1 = setup.redis ? await commandStats(setup.redis.port) : {};
  const per = (x) => (x * 1000) / done;
  const calls = (name) => ((stats1[name] || 0) - (stats0[name] || 0)) / done;
  return {
    done, failed,
    perSecond: done / seconds,
    nodesMs: per(cpuOf(setup.pids.nodes) - cpu0.nodes),
    redisMs: per(cpuOf(setup.pids.redis) - cpu0.redis),
    lbMs: per(cpuOf(setup.pids.lb) - cpu0.lb),
    generatorMs: per((gen.user + gen.system) / 1e6),
    machineShare: ((cpuOf(setup.pids.nodes) - cpu0.nodes + cpuOf(setup.pids.redis) - cpu0.redis + cpuOf(setup.pids.lb) - cpu0.lb
      + (gen.user + gen.system) / 1e6) / seconds) / 2,
    evals: calls('eval'),
    publishes: calls('publish'),
    // Time-driven, not per session: heartbeats and liveness checks.
    beats: calls('mget'),
  };
}

const configs = [
  ['1 node, no Redis', 1, { redis: false }],
  ['1 node + Redis', 1, {}],
  ['2 nodes + Redis', 2, {}],
  ['3 nodes + Redis', 3, {}],
  ['3 nodes + Redis behind HAProxy', 3, { balancer: true }],
];
const rows = [];
for (const [name, nodes, options] of configs) {
  process.stderr.write(`${name}...\n`);
  const setup = await setUp(nodes, options);
  for (let i = 0; i < 20; i++) await setup.run();  // warm up (JIT, allocator, connections)
  const rounds = [];
  for (let i = 0; i < ROUNDS; i++) rounds.push(await round(setup));
  await setup.tearDown();
  const m = (key) => median(rounds.map((r) => r[key]));
  const row = { name, rounds, failed: rounds.reduce((n, r) => n + r.failed, 0) };
  for (const key of ['perSecond', 'nodesMs', 'redisMs', 'lbMs', 'generatorMs', 'machineShare', 'evals', 'publishes', 'beats']) row[key] = m(key);
  process.stderr.write(JSON.stringify(row) + '\n');
  rows.push(row);
}

const f = (x, d = 3) => x.toFixed(d);
const lines = [
  `| setup | paired sessions per second | node CPU per session (all nodes) | redis-server CPU per session | HAProxy CPU per session | load generator CPU per session | both cores busy | Redis commands per session (EVAL + PUBLISH) | failed |`,
  `|---|---|---|---|---|---|---|---|---|`,
  ...rows.map((r) => `| ${r.name} | ${f(r.perSecond, 1)} | ${f(r.nodesMs)} ms | ${r.name.includes('no Redis') ? '-' : `${f(r.redisMs)} ms`} | ${r.lbMs ? `${f(r.lbMs)} ms` : '-'} | ${f(r.generatorMs)} ms | ${f(r.machineShare * 100, 0)} % | ${r.name.includes('no Redis') ? '-' : `${f(r.evals + r.publishes, 2)} (${f(r.evals, 2)} + ${f(r.publishes, 2)})`} | ${r.failed} |`),
];
console.log(`${SESSIONS} sessions a round, ${CONCURRENCY} at a time, median of ${ROUNDS} rounds\n`);
console.log(lines.join('\n'));
