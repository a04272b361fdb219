// Our responder and browser against an independent mDNS implementation (the
// multicast-dns package), across two network namespaces joined by a veth link.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  canMakeNamespaces, createLan, removeLan, spawnIn, waitForLine, stop, hostTool, serviceType, repoRoot,
} from './netns.mjs';

const skip = canMakeNamespaces() ? false : 'needs root and iproute2 for network namespaces';
const peerScript = path.join(repoRoot, 'tests/lan/mdns-peer.mjs');
let lan;
const children = [];
const start = (ns, command, args) => {
  const child = spawnIn(ns, command, args);
  children.push(child);
  return child;
};

before(() => {
  if (skip) return;
  for (const tool of ['lan-announce', 'lan-browse']) assert.ok(fs.existsSync(hostTool(tool)), `${hostTool(tool)} is built`);
  lan = createLan('interop');
});

after(async () => {
  await Promise.all(children.map((c) => stop(c)));
  if (lan) removeLan(lan);
});

test('multicast-dns resolves our announcement: PTR, then SRV, TXT and A', { skip, timeout: 20000 }, async () => {
  // No address given: the tool takes the namespace's default-route address.
  const ours = start(lan.a, hostTool('lan-announce'), ['Interop Desk Zo\u00eb']);
  await waitForLine(ours, (l) => l.startsWith('announced\t'), 5000, 'announced');
  const peer = start(lan.b, process.execPath, [peerScript, 'resolve', serviceType, lan.addressB]);
  const line = await waitForLine(peer, (l) => l.startsWith('{'), 8000, 'resolved service');
  const found = JSON.parse(line);
  assert.equal(found.instance, `Interop Desk Zo\u00eb.${serviceType}`);
  assert.equal(found.srv.port, 3004);
  assert.equal(found.srv.target, 'Interop-Desk-Zo\u00eb.local');
  assert.equal(found.srv.ttl, 120);
  assert.equal(found.srv.flush, true);
  assert.deepEqual(found.txt, ['name=Interop Desk Zo\u00eb']);
  assert.equal(found.txtFlush, true);
  assert.equal(found.a, lan.addressA);
  assert.equal(found.aTtl, 120);
  assert.equal(found.ptrTtl, 4500);
  await stop(ours);
  assert.match(ours.lines.at(-1), /^withdrawn/);
});

test('our browser finds a service that multicast-dns announces, and loses it on goodbye', { skip, timeout: 20000 }, async () => {
  const browse = start(lan.a, hostTool('lan-browse'), []);
  await waitForLine(browse, 'browsing', 3000);
  const peer = start(lan.b, process.execPath, [
    peerScript, 'announce', serviceType, 'Peer Laptop', 'peer-laptop.local', '3004', lan.addressB,
  ]);
  await waitForLine(peer, '"ready"', 3000);
  const found = await waitForLine(browse, (l) => l.startsWith('found\t'), 5000, 'found');
  assert.equal(found, `found\tPeer Laptop\tPeer Laptop via peer\t${lan.addressB}\t3004`);
  await stop(peer);  // sends goodbyes (TTL 0)
  const lost = await waitForLine(browse, (l) => l.startsWith('lost\t'), 4000, 'lost');
  assert.equal(lost, `lost\tPeer Laptop\tPeer Laptop via peer\t${lan.addressB}\t3004`);
});

test('a browser started later finds the service by querying', { skip, timeout: 20000 }, async () => {
  const peer = start(lan.b, process.execPath, [
    peerScript, 'announce', serviceType, 'Quiet One', 'quiet.local', '4321', lan.addressB,
  ]);
  await waitForLine(peer, '"ready"', 3000);
  await new Promise((r) => setTimeout(r, 300));
  const browse = start(lan.a, hostTool('lan-browse'), []);
  await waitForLine(peer, '"query"', 3000);
  const found = await waitForLine(browse, (l) => l.startsWith('found\t'), 5000, 'found');
  assert.equal(found, `found\tQuiet One\tQuiet One via peer\t${lan.addressB}\t4321`);
  await stop(browse);
  await stop(peer);
});
