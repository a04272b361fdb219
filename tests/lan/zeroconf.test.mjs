// Interop with python-zeroconf (Debian's python3-zeroconf), a third independent mDNS
// implementation beside multicast-dns and Avahi: it resolves our announcement, and our
// browser finds what it registers and loses it on its goodbye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  canMakeNamespaces, createLan, removeLan, starter, jsonLines, waitForLine, stop, hostTool, serviceType, repoRoot,
} from './netns.mjs';

// Debian's package belongs to the system's interpreter, whatever else PATH offers first.
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const hasZeroconf = () => {
  try {
    execFileSync(python, ['-c', 'import zeroconf'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const skip = !canMakeNamespaces() ? 'needs root and iproute2 for network namespaces'
  : hasZeroconf() ? false : 'python3-zeroconf missing';
const peerScript = path.join(repoRoot, 'tests/lan/zeroconf-peer.py');
const type = `${serviceType}.`;
let pair;
const children = [];
const start = starter(children);

before(() => {
  if (skip) return;
  for (const tool of ['lan-announce', 'lan-browse']) assert.ok(fs.existsSync(hostTool(tool)), `${hostTool(tool)} is built`);
  pair = createLan();
});

after(async () => {
  await Promise.all(children.map((c) => stop(c)));
  if (pair) removeLan(pair);
});

test('python-zeroconf resolves our announcement', { skip, timeout: 20000 }, async () => {
  const [a, b] = pair.lan.hosts;
  const ours = start(a, hostTool('lan-announce'), ['Zeroconf Desk']);
  await waitForLine(ours, (l) => l.startsWith('announced\t'), 5000, 'announced');
  const peer = start(b, python, [peerScript, 'resolve', type, b.address]);
  await waitForLine(peer, '"port"', 10000, 'resolved service');
  const found = jsonLines(peer).find((o) => o.port);
  assert.deepEqual(found, {
    name: `Zeroconf Desk.${type}`,
    server: 'Zeroconf-Desk.local.',
    port: 3004,
    addresses: [a.address],
    properties: { name: 'Zeroconf Desk' },
    hostTtl: 120,
    otherTtl: 4500,
  });
  await stop(ours);
});

test('our browser finds what python-zeroconf registers, and loses it on its goodbye', { skip, timeout: 20000 }, async () => {
  const [a, b] = pair.lan.hosts;
  const browse = start(a, hostTool('lan-browse'), []);
  await waitForLine(browse, 'browsing', 3000);
  const peer = start(b, python, [peerScript, 'announce', type, 'Py Peer', 'py-peer.local.', '3004', b.address]);
  await waitForLine(peer, '"ready"', 10000);
  assert.equal(await waitForLine(browse, (l) => l.startsWith('found\t'), 5000, 'found'),
    `found\tPy Peer\tPy Peer\t${b.address}\t3004`);
  peer.stdin.end();
  assert.equal(await waitForLine(browse, (l) => l.startsWith('lost\t'), 5000, 'lost'),
    `lost\tPy Peer\tPy Peer\t${b.address}\t3004`);
});
