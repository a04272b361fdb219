// Which device met before the other end is: its certificate first, its name or address only
// to find the record it would replace. The page module under Node (no IndexedDB needed).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { recognise } from '../../src/device-identity.js';

const desk = { identity: 'sha-256 AA', name: 'Desk', address: '192.168.1.5', verified: true };
const laptop = { identity: 'sha-256 BB', name: 'Laptop', address: '192.168.1.9', verified: false };
const devices = [desk, laptop];

test('the certificate decides; a new one under a known name, or a verified address, is a change', () => {
  const cases = [
    // identity, name, address -> status, the record it was found as or would replace
    [['sha-256 AA', '', ''], 'verified', desk],
    [['sha-256 AA', 'Renamed', '10.0.0.1'], 'verified', desk],
    [['sha-256 BB', 'Desk', ''], 'known', laptop],
    [['sha-256 CC', 'Desk', ''], 'changed', desk],
    [['sha-256 CC', 'Laptop', ''], 'changed', laptop],
    [['sha-256 CC', '', '192.168.1.5'], 'changed', desk],
    // Addresses are handed out again: one of a device never verified finds nothing.
    [['sha-256 CC', '', '192.168.1.9'], 'new', null],
    [['sha-256 CC', 'Kitchen', '10.0.0.1'], 'new', null],
    // Online: neither name nor address, and an empty one never matches an unnamed record.
    [['sha-256 CC', '', ''], 'new', null],
  ];
  const unnamed = { identity: 'sha-256 DD', name: '', address: '', verified: true };
  for (const [[identity, name, address], status, device] of cases) {
    const found = recognise([...devices, unnamed], { identity, name, address });
    assert.equal(found.status, status, `${identity} ${name} ${address}`);
    assert.equal(found.record || found.previous, device, `${identity} ${name} ${address}`);
  }
});
