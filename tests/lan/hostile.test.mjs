// A hostile host on the LAN (tests/lan/forge.py): a flood of forged instances, a flood of
// forged goodbyes, a goodbye sent to the browser alone; and the IP TTL of unicast replies.
// Our responder runs in A, our browser in B, the forger in F.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createLan, destroyLan } from '../lib/netns.mjs';
import { canMakeNamespaces, jsonLines, starter, waitForLine, stop, hostTool, repoRoot } from './netns.mjs';

const skip = canMakeNamespaces() ? false : 'needs root and iproute2 for network namespaces';
const forgeScript = path.join(repoRoot, 'tests/lan/forge.py');
const type = '_Kestrovane-Dropwave-p2p._tcp.local';
let lan;
let a;
let b;
let f;
let browse;
let watch;
const children = [];
const start = starter(children);
const json = jsonLines;
// Runs one forge.py command in F to its end; gives its last JSON line.
const forge = async (...args) => {
  const child = start(f, 'python3', [forgeScript, ...args]);
  const { code } = await child.exited;
  assert.equal(code, 0, child.stderrText);
  return json(child).at(-1);
};

before(async () => {
  if (skip) return;
  for (const tool of ['lan-announce', 'lan-browse']) assert.ok(fs.existsSync(hostTool(tool)), `${hostTool(tool)} is built`);
  lan = createLan(['a', 'b', 'f']);
  [a, b, f] = lan.hosts;
  watch = start(f, 'python3', [forgeScript, 'listen', f.address]);
  await waitForLine(watch, '"ready"', 3000);
  browse = start(b, hostTool('lan-browse'), []);
  await waitForLine(browse, 'browsing', 3000);
});

after(async () => {
  await Promise.all(children.map((c) => stop(c, 500)));
  if (lan) destroyLan(lan);
});

test('forged instances fill no room a real device needs; the questions about them fit the limits', { skip, timeout: 40000 }, async () => {
  assert.deepEqual(await forge('flood', f.address, type, '1100'), { flooded: 1100 });
  start(a, hostTool('lan-announce'), ['Real Desk']);
  await waitForLine(browse, `found\tReal Desk\tReal Desk\t${a.address}\t3004`, 10000);

  // B asks about the forged instances it holds: in datagrams of at most 9000 bytes and no
  // more entries than a parser takes.
  const fromB = () => json(watch).filter((o) => o.from === b.address && o.questions && !o.response);
  const askedAbout = () => new Set(fromB().flatMap((o) => o.questions.map((q) => q.name)).filter((n) => n.startsWith('flood-')));
  await waitForLine(watch, () => askedAbout().size >= 200, 10000, 'questions about 200 forged instances');
  for (const o of fromB()) {
    assert.ok(o.size <= 9000, `a query of ${o.size} bytes`);
    assert.ok(o.entries <= 512, `a query of ${o.entries} entries`);
    assert.ok(!o.bad);
  }
});

test('a flood of forged goodbyes is answered at most once a second', { skip, timeout: 20000 }, async () => {
  const ours = start(a, hostTool('lan-announce'), ['Bye Desk']);
  await waitForLine(ours, (l) => l.startsWith('announced\t'), 5000, 'announced');
  const result = await forge('goodbyes', f.address, type, `Bye Desk.${type}`, '100', '2');
  assert.equal(result.sent, 100);
  // Over 3 s: one answer a second, and perhaps the last of the first announcements.
  assert.ok(result.responses >= 1 && result.responses <= 5, `${result.responses} answers to 100 goodbyes`);
  // Gone again: a unicast datagram to port 5353 reaches only one of the sockets sharing it.
  await stop(ours);
});

test('unicast replies leave with IP TTL 255', { skip, timeout: 15000 }, async () => {
  const reply = await forge('legacy-query', a.address, `Real Desk.${type}`, 'SRV');
  assert.equal(reply.ipTtl, 255);
  assert.ok(reply.records.some((r) => r.type === 'SRV' && r.data === 'Real-Desk.local'));
});

test('a goodbye sent to the browser alone drops nobody', { skip, timeout: 20000 }, async () => {
  const marker = (name, ttl) => forge('announce', f.address, type, name, `${name.toLowerCase()}.local`, f.address, '3004', ttl);
  await marker('Marker', '120');
  await waitForLine(browse, `found\tMarker\tMarker\t${f.address}\t3004`, 5000);
  assert.deepEqual(await forge('unicast-goodbye', f.address, b.address, type, `Real Desk.${type}`), { sent: 1 });
  // A goodbye for the marker, to all, after the forged one: once the marker is lost, a loss
  // of the real device would have shown too; a second marker flushes the output.
  await marker('Marker', '0');
  await waitForLine(browse, (l) => l.startsWith('lost\tMarker\t'), 5000, 'lost Marker');
  await marker('Marker2', '120');
  await waitForLine(browse, (l) => l.startsWith('found\tMarker2\t'), 5000, 'found Marker2');
  assert.ok(!browse.lines.some((l) => l.startsWith('lost\tReal Desk\t')), browse.lines.join('\n'));
});
