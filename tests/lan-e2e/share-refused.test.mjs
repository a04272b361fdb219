// Sharing that the network side refuses: a host name of 64 bytes (legal on Linux, one byte
// over a DNS label) cannot be announced. "start-lan-broadcast" answers so, with the reason,
// and leaves no server listening; "start_lan_broadcast" ends the host with the reason.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { hostWindowIn, stopChild } from '../lib/display.mjs';
import { hostBinary } from '../lib/host.mjs';
import { canUseNamespaces, createLan, destroyLan } from '../lib/netns.mjs';

const skip = !fs.existsSync(hostBinary) ? 'needs the built host'
  : (!canUseNamespaces() ? 'needs root and network namespaces' : false);
const longName = `workstation-${'x'.repeat(52)}`;
const js = (value) => JSON.stringify(value);

// Resolves with the connection's fate: 'open' or the error code.
function tryConnect(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve('open'); });
    s.once('error', (e) => resolve(e.code));
  });
}

describe('sharing refused by the network side', { skip }, () => {
  let lan;
  let display;
  let host;
  let home;

  before(async () => {
    assert.equal(longName.length, 64);
    lan = createLan([longName]);
    const [h] = lan.hosts;
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-long-'));
    ({ host, display } = await hostWindowIn(h, { home }));
    host.address = h.address;
  });

  after(async () => {
    await host?.close();
    await stopChild(display);
    if (lan) destroyLan(lan);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('"start-lan-broadcast" answers the refusal and stops the server it started', async () => {
    const answer = await host.evaluate(`window.dropwaveHost.invoke('start-lan-broadcast')`);
    assert.equal(answer.success, false);
    assert.equal(answer.name, longName);
    assert.match(answer.error, /^Failed to register: .*(label|DNS)/);
    assert.equal(await tryConnect(host.address, 3004), 'ECONNREFUSED');

    // The page says so on its status line and does not claim to share.
    await host.evaluate(`document.getElementById('select-lan-btn').click(); true`);
    await host.evaluate(`document.getElementById('toggle-lan-share-btn').click(); true`);
    await host.waitFor(`document.getElementById('status-message').textContent === ${js(`Error: ${answer.error}`)}`,
      { timeout: 15000 });
    assert.equal(await host.evaluate(`document.querySelector('#toggle-lan-share-btn span').textContent`),
      'Share This Device');
    assert.equal(await tryConnect(host.address, 3004), 'ECONNREFUSED');
  });

  test('"start_lan_broadcast" with a name that cannot be announced ends the host with the reason', async () => {
    host.evaluate(`window.dropwaveHost.invoke('start_lan_broadcast', { name: ${js(longName)} })`).catch(() => {});
    const { code } = await host.exited;
    assert.equal(code, 1);
    assert.match(host.stderr(), /^Failed to register: instance name cannot be a DNS label/m);
  });
});
