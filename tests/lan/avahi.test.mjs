// Interop with Avahi, the usual system responder on Linux: avahi-browse
// resolves our announcement, and our browser finds what avahi-publish
// registers. Avahi runs in namespace B on a private D-Bus; skipped where
// avahi-daemon or dbus-daemon is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { canMakeNamespaces, createLan, removeLan, spawnIn, waitForLine, stop, hostTool } from './netns.mjs';

const have = (cmd) => {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const skip = !canMakeNamespaces()
  ? 'needs root and iproute2 for network namespaces'
  : ['avahi-daemon', 'avahi-browse', 'avahi-publish', 'dbus-daemon'].every(have) ? false : 'avahi or dbus missing';
const type = '_Kestrovane-Dropwave-p2p._tcp';

let lan;
let dir;
let env;
const children = [];
const start = (ns, command, args, options) => {
  const child = spawnIn(ns, command, args, options);
  children.push(child);
  return child;
};

before(async () => {
  if (skip) return;
  lan = createLan('avahi');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dw-avahi-'));
  const bus = path.join(dir, 'bus');
  fs.writeFileSync(path.join(dir, 'bus.conf'), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=${bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
`);
  fs.writeFileSync(path.join(dir, 'avahi.conf'), `[server]
host-name=avahipeer
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
`);
  env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${bus}` };
  const dbus = start(lan.b, 'dbus-daemon', ['--config-file', path.join(dir, 'bus.conf'), '--nofork', '--print-address']);
  await waitForLine(dbus, 'unix:', 5000, 'bus address');
  const avahi = start(lan.b, 'avahi-daemon', ['-f', path.join(dir, 'avahi.conf'), '--no-drop-root', '--no-chroot', '--no-rlimits'],
    { env, mergeStderr: true });
  await waitForLine(avahi, 'Server startup complete', 8000, 'avahi startup');
});

after(async () => {
  // Avahi first, so that it leaves the bus and its pid file on its own.
  for (const child of [...children].reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await stop(child);
  }
  if (lan) removeLan(lan);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('avahi-browse resolves our announcement', { skip, timeout: 20000 }, async () => {
  const ours = start(lan.a, hostTool('lan-announce'), ['Avahi Check']);
  await waitForLine(ours, (l) => l.startsWith('announced\t'), 5000, 'announced');
  const out = execFileSync('ip', ['netns', 'exec', lan.b, 'avahi-browse', '-r', '-t', '-p', type], {
    env, encoding: 'utf8', timeout: 8000,
  });
  const resolved = out.split('\n').find((l) => l.startsWith('=;'));
  assert.ok(resolved, out);
  const fields = resolved.split(';');
  assert.equal(fields[3], 'Avahi\\032Check');
  assert.equal(fields[6], 'Avahi-Check.local');
  assert.equal(fields[7], lan.addressA);
  assert.equal(fields[8], '3004');
  assert.equal(fields[9], '"name=Avahi Check"');
  await stop(ours);
});

test('our browser finds a service that avahi-publish registers', { skip, timeout: 20000 }, async () => {
  const browse = start(lan.a, hostTool('lan-browse'), []);
  await waitForLine(browse, 'browsing', 3000);
  const publish = start(lan.b, 'avahi-publish', ['-s', 'Avahi Box', type, '3005', 'name=Avahi Box'], { env });
  const found = await waitForLine(browse, (l) => l.startsWith('found\tAvahi Box\t'), 6000, 'found');
  assert.equal(found, `found\tAvahi Box\tAvahi Box\t${lan.addressB}\t3005`);
  publish.kill('SIGTERM');  // avahi withdraws with goodbyes
  const lost = await waitForLine(browse, (l) => l.startsWith('lost\tAvahi Box\t'), 4000, 'lost');
  assert.equal(lost, `lost\tAvahi Box\tAvahi Box\t${lan.addressB}\t3005`);
});

test('beside Avahi on one host: both share port 5353 and see each other', { skip, timeout: 20000 }, async () => {
  const ours = start(lan.b, hostTool('lan-announce'), ['Beside Avahi']);
  await waitForLine(ours, (l) => l.startsWith('announced\t'), 5000, 'announced');
  const browse = start(lan.b, hostTool('lan-browse'), []);
  await waitForLine(browse, 'browsing', 3000);
  start(lan.b, 'avahi-publish', ['-s', 'Avahi Same Host', type, '3006', 'name=Avahi Same Host'], { env });
  const out = execFileSync('ip', ['netns', 'exec', lan.b, 'avahi-browse', '-r', '-t', '-p', type], {
    env, encoding: 'utf8', timeout: 8000,
  });
  assert.ok(out.split('\n').some((l) => l.startsWith('=;') && l.includes(';Beside-Avahi.local;') && l.endsWith(';3004;"name=Beside Avahi"')), out);
  const found = await waitForLine(browse, (l) => l.startsWith('found\tAvahi Same Host\t'), 6000, 'found');
  assert.equal(found, `found\tAvahi Same Host\tAvahi Same Host\t${lan.addressB}\t3006`);
  assert.equal(ours.stderrText, '');
});
