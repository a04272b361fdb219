// The direct path in LAN mode between two real host windows on two test hosts (network
// namespaces on one bridge): files both ways host to host, the connection
// cut mid-file, and the fast protocol taking over when TCP between the hosts is dropped.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { hostBinary } from '../lib/host.mjs';
import { hostWindowIn, stopChild } from '../lib/display.mjs';
import { canUseNamespaces, createLan, destroyLan, nftIn } from '../lib/netns.mjs';
import {
  DIRECT_SENT_TITLE, MIB, bigFile, chooseByDialog, choiceList, downloadMatches, itemState, waitAction, waitProgress,
} from '../lib/direct.mjs';

const js = (value) => JSON.stringify(value);
const click = (host, selector) => host.evaluate(`document.querySelector(${js(selector)}).click(); true`);
const statusIs = (text) => `document.getElementById('status-message').textContent === ${js(text)}`;

const skip = !fs.existsSync(hostBinary) ? 'needs the built host'
  : (!canUseNamespaces() ? 'needs root and network namespaces' : false);

// Beta joins alpha's shared device and alpha's person accepts.
async function connect(alpha, beta) {
  await beta.waitFor(`!!document.getElementById('lan-user-alpha')
    && !document.querySelector('#lan-user-alpha .connect-btn').disabled`, { timeout: 30000 });
  await click(beta, '#lan-user-alpha .connect-btn');
  await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`, { timeout: 30000 });
  await click(alpha, '#lan-consent-accept');
  for (const h of [alpha, beta]) await h.waitFor(statusIs('Session active.'), { timeout: 30000 });
}

const directStats = (host) => host.evaluate("window.dropwaveHost.invoke('direct_stats', {})");

// Kills every established TCP connection between beta and alpha but the LAN signaling's
// (the test's DevTools connections come from elsewhere and stay).
function killDirectConnections(beta, alpha) {
  execFileSync('ip', ['netns', 'exec', beta.ns, 'ss', '-K', 'state', 'established',
    `( dst ${alpha.address} and dport != :3004 )`], { stdio: 'ignore' });
}

describe('direct path in LAN mode', { skip }, () => {
  let lan;
  const displays = [];
  const hosts = {};

  before(async () => {
    lan = createLan(['alpha', 'beta']);
    for (const h of lan.hosts) {
      const list = choiceList();
      // alpha's large file is still on its way when the test cuts the connection, however fast
      // the machine: its sender is paced.
      const pace = h.name === 'alpha' ? { DROPWAVE_TEST_DIRECT_PACE: String(256 * MIB) } : {};
      const { host, display } = await hostWindowIn(h, { env: { DROPWAVE_TEST_FILE_CHOICE: list, ...pace } });
      host.choiceList = list;
      host.lanHost = h;
      displays.push(display);
      hosts[h.name] = host;
    }
    const { alpha, beta } = hosts;
    for (const h of [alpha, beta]) await click(h, '#select-lan-btn');
    await alpha.waitFor(statusIs('Ready to share or discover on the local network.'), { timeout: 20000 });
    await click(alpha, '#toggle-lan-share-btn');
    await connect(alpha, beta);
  });

  after(async () => {
    for (const h of Object.values(hosts)) await h.close();
    await Promise.all(displays.map(stopChild));
    if (lan) destroyLan(lan);
  });

  test('files both ways go host to host over the LAN with identical bytes', async () => {
    const { alpha, beta } = hosts;
    const fromA = [bigFile(alpha.home, 'lan-a-0.bin', 9 * MIB + 1), bigFile(alpha.home, 'lan-a-1.bin', 12345)];
    const fromB = [bigFile(beta.home, 'lan-b-0.bin', 4 * MIB), bigFile(beta.home, 'lan-b-1.bin', 777)];
    await Promise.all([chooseByDialog(alpha, fromA), chooseByDialog(beta, fromB)]);
    for (const [sender, receiver, files] of [[alpha, beta, fromA], [beta, alpha, fromB]]) {
      for (const file of files) {
        await downloadMatches(receiver, file);
        assert.equal((await itemState(sender, 'sent', path.basename(file))).title, DIRECT_SENT_TITLE);
      }
    }
  });

  test('the connection cut mid-file: the file resumes and is intact', async () => {
    const { alpha, beta } = hosts;
    const name = 'lan-cut.bin';
    const source = bigFile(alpha.home, name, 1536 * MIB);
    const before = await directStats(alpha);
    await chooseByDialog(alpha, [source]);
    await waitProgress(beta, 'received', name, 20);
    killDirectConnections(beta.lanHost, alpha.lanHost);
    const saved = await downloadMatches(beta, source);
    const after = await directStats(alpha);
    const size = fs.statSync(source).size;
    // Gone with the test: the run's disk use stays near one such file and its copy.
    fs.rmSync(saved);
    fs.rmSync(source);
    assert.ok(after.connections > before.connections, js(after));
    assert.ok(after.payloadSent - before.payloadSent < 1.12 * size, js({ before, after }));
  });

  test('TCP between the hosts dropped: the direct path gives up and the fast protocol takes over', async () => {
    const { alpha, beta } = hosts;
    await alpha.evaluate(`window.__linkStates = [];
      window.dropwaveHost.event.listen('direct-link', (e) => window.__linkStates.push(e.payload.state)).then(() => true)`);
    // Every TCP packet between the two hosts but the LAN signaling port's, both ways, at beta.
    nftIn(beta.lanHost.ns, `table inet dwdirect {
      chain in { type filter hook input priority 0; policy accept; ip saddr ${alpha.lanHost.address} tcp sport != 3004 tcp dport != 3004 drop; }
      chain out { type filter hook output priority 0; policy accept; ip daddr ${alpha.lanHost.address} tcp sport != 3004 tcp dport != 3004 drop; }
    }\n`);
    killDirectConnections(beta.lanHost, alpha.lanHost);
    await alpha.waitFor("window.__linkStates.includes('lost')", { timeout: 90000 });
    const file = bigFile(alpha.home, 'lan-fast.bin', 2 * MIB + 3);
    await chooseByDialog(alpha, [file]);
    await downloadMatches(beta, file);
    assert.equal((await itemState(alpha, 'sent', 'lan-fast.bin')).title, '');
    await waitAction(alpha, 'sent', 'lan-fast.bin', ' Saved');
    assert.equal(await beta.evaluate("document.getElementById('status-message').textContent"), 'Session active.');
  });
});
