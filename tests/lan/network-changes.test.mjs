// The responder and browser follow the network: an address replaced, one of two addresses
// gone, a link going down and up, a second interface. Hosts in network namespaces;
// "forge.py listen" watches the wire.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createLan, attachHost, ipIn, destroyLan } from '../lib/netns.mjs';
import { canMakeNamespaces, jsonLines, starter, waitForLine, stop, hostTool, repoRoot } from './netns.mjs';

const skip = canMakeNamespaces() ? false : 'needs root and iproute2 for network namespaces';
const forge = path.join(repoRoot, 'tests/lan/forge.py');
const lans = [];
const children = [];
const start = starter(children);
const json = jsonLines;
// Resolves with the first JSON line that matches.
const waitForJson = (child, match, timeoutMs, what) =>
  waitForLine(child, (l) => l.startsWith('{') && match(JSON.parse(l)), timeoutMs, what).then((l) => JSON.parse(l));

before(() => {
  if (skip) return;
  for (const tool of ['lan-announce', 'lan-browse']) assert.ok(fs.existsSync(hostTool(tool)), `${hostTool(tool)} is built`);
});

after(async () => {
  await Promise.all(children.map((c) => stop(c)));
  for (const lan of lans) destroyLan(lan);
});

const newLan = (hosts) => {
  const lan = createLan(hosts);
  lans.push(lan);
  return lan;
};
const foundAt = (address) => (l) => l.startsWith('found\t') && l.endsWith(`\t${address}\t3004`);

test('a replaced address is announced within seconds, the old one said goodbye to', { skip, timeout: 30000 }, async () => {
  const lan = newLan(['a', 'b']);
  const [a, b] = lan.hosts;
  const browse = start(b, hostTool('lan-browse'), []);
  const watch = start(b, 'python3', [forge, 'listen', b.address]);
  await waitForLine(browse, 'browsing', 3000);
  await waitForJson(watch, (o) => o.ready, 3000, 'listener ready');
  const ours = start(a, hostTool('lan-announce'), ['Renumbered Desk']);
  await waitForLine(browse, foundAt(a.address), 6000, 'found at the first address');

  // A DHCP renewal that hands out another address: the old one goes, a new one comes.
  const renewed = `10.${lan.subnet}.0.77`;
  ipIn(a, 'addr', 'del', `${a.address}/24`, 'dev', 'eth0');
  ipIn(a, 'addr', 'add', `${renewed}/24`, 'dev', 'eth0');
  ipIn(a, 'route', 'add', 'default', 'via', lan.gateway);
  await waitForLine(browse, foundAt(renewed), 8000, 'found at the new address');
  const goodbye = await waitForJson(watch, (o) => o.response && o.records.some(
    (r) => r.type === 'A' && r.ttl === 0 && r.data === a.address), 3000, 'goodbye for the old address');
  assert.equal(goodbye.from, renewed);
  // From then on only the new address is announced.
  const announcesA = (o) => o.response && o.from === renewed && o.records.some((r) => r.type === 'A' && r.ttl > 0);
  await waitForJson(watch, announcesA, 3000, 'announcement from the new address');
  const later = json(watch).filter(announcesA);
  for (const o of later) {
    assert.deepEqual(o.records.filter((r) => r.type === 'A' && r.ttl > 0).map((r) => r.data), [renewed]);
  }
  assert.ok(!browse.lines.some((l) => l.startsWith('lost\t')), browse.lines.join('\n'));
  await stop(ours);
});

test('of two addresses one goes: a goodbye for it, and the other alone is announced', { skip, timeout: 30000 }, async () => {
  const lan = newLan(['a', 'b']);
  const [a, b] = lan.hosts;
  // The second address takes the first one's place when that one goes.
  execFileSync('ip', ['netns', 'exec', a.ns, 'sysctl', '-qw', 'net.ipv4.conf.eth0.promote_secondaries=1']);
  const second = `10.${lan.subnet}.0.78`;
  ipIn(a, 'addr', 'add', `${second}/24`, 'dev', 'eth0');
  const watch = start(b, 'python3', [forge, 'listen', b.address]);
  await waitForJson(watch, (o) => o.ready, 3000, 'listener ready');
  const aRecords = (o) => (o.records || []).filter((r) => r.type === 'A' && r.ttl > 0).map((r) => r.data).sort();
  start(a, hostTool('lan-announce'), ['Two Addresses']);
  await waitForJson(watch, (o) => o.response && aRecords(o).length === 2, 6000, 'both addresses announced');

  ipIn(a, 'addr', 'del', `${a.address}/24`, 'dev', 'eth0');
  await waitForJson(watch, (o) => o.response && o.records.some(
    (r) => r.type === 'A' && r.ttl === 0 && r.data === a.address), 8000, 'goodbye for the removed address');
  await waitForJson(watch, (o) => o.response && o.from === second && aRecords(o).length > 0, 5000, 'announcement');
  const after = json(watch).filter((o) => o.response && o.from === second && aRecords(o).length > 0);
  for (const o of after) assert.deepEqual(aRecords(o), [second]);
});

test('after the link goes down and up, the responder probes and announces again', { skip, timeout: 30000 }, async () => {
  const lan = newLan(['a', 'b']);
  const [a, b] = lan.hosts;
  const watch = start(b, 'python3', [forge, 'listen', b.address]);
  await waitForJson(watch, (o) => o.ready, 3000, 'listener ready');
  const ours = start(a, hostTool('lan-announce'), ['Flapping Desk']);
  await waitForLine(ours, (l) => l.startsWith('announced\t'), 5000, 'announced');
  const probes = (list) => list.filter((o) => o.records && !o.response && o.records.some((r) => r.section === 'ns'));
  await waitForJson(watch, (o) => o.response && o.records.some((r) => r.type === 'SRV'), 3000, 'first announcement');
  const before = probes(json(watch)).length;
  assert.ok(before >= 1, 'the first probes were seen');

  ipIn(a, 'link', 'set', 'eth0', 'down');
  ipIn(a, 'link', 'set', 'eth0', 'up');
  ipIn(a, 'route', 'replace', 'default', 'via', lan.gateway);
  await waitForLine(watch, (l) => l.startsWith('{') && probes(json(watch)).length > before, 8000, 'a new probe');
  const reprobe = probes(json(watch)).at(-1);
  assert.equal(reprobe.from, a.address);
  assert.ok(reprobe.questions.some((q) => q.name === 'Flapping-Desk.local'));
  const afterProbe = json(watch).length;
  await waitForLine(watch, (l) => {
    const all = json(watch);
    return all.length > afterProbe && all.slice(afterProbe).some((o) => o.response && o.records.some((r) => r.type === 'SRV' && r.ttl > 0));
  }, 5000, 'a new announcement');
  await stop(ours);
});

test('each interface answers with its own address', { skip, timeout: 30000 }, async () => {
  // a sits on two LANs: eth0 with b, eth1 with c.
  const first = newLan(['a', 'b']);
  const second = newLan(['c']);
  const [a, b] = first.hosts;
  const [c] = second.hosts;
  const secondAddress = attachHost(second, a, { ifname: 'eth1' });
  const browseB = start(b, hostTool('lan-browse'), []);
  const browseC = start(c, hostTool('lan-browse'), []);
  await waitForLine(browseB, 'browsing', 3000);
  await waitForLine(browseC, 'browsing', 3000);
  const ours = start(a, hostTool('lan-announce'), ['Two Nets']);
  await waitForLine(browseB, foundAt(a.address), 6000, 'found on the first LAN');
  await waitForLine(browseC, foundAt(secondAddress), 6000, 'found on the second LAN');
  assert.ok(!browseC.lines.some(foundAt(a.address)), browseC.lines.join('\n'));

  // The second link's address drops and comes back: still found there, at that address.
  ipIn(a, 'addr', 'del', `${secondAddress}/24`, 'dev', 'eth1');
  ipIn(a, 'addr', 'add', `${secondAddress}/24`, 'dev', 'eth1');
  const late = start(c, hostTool('lan-browse'), []);
  await waitForLine(late, foundAt(secondAddress), 6000, 'found by a browser started afterwards');
  await stop(ours);
});
