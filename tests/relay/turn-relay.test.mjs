// Two real host windows in two namespaces whose direct traffic a firewall rule drops, both
// reaching a coturn relay and the signaling server in a third: the link opens through the relay
// with the credentials the server hands out, and without the relay it fails with its notice.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import {
  buildDir, hostBinary, lastReceived, openLink, pairHosts, say, sendFile, waitFor,
} from '../lib/host.mjs';
import { hostWindowIn, stopChild as stop } from '../lib/display.mjs';
import { canUseNamespaces, createLan, destroyLan, nftIn, spawnIn } from '../lib/netns.mjs';

const signalBinary = path.join(buildDir, 'signal', 'dropwave-signal');
const has = (cmd) => { try { execFileSync('sh', ['-c', `command -v ${cmd}`]); return true; } catch { return false; } };
const skip = !fs.existsSync(hostBinary) || !fs.existsSync(signalBinary) ? 'needs the built host and server'
  : !canUseNamespaces() ? 'needs root and network namespaces'
    : !has('turnserver') || !has('nft') ? 'needs coturn (turnserver) and nftables' : false;

const js = (value) => JSON.stringify(value);
const SIGNAL_PORT = 3003;  // inside the relay's own namespace
const TURN_PORT = 3478;
const LINK_FAILED_TEXT = 'Could not reach the other device directly. A firewall or network setting may block '
  + 'direct connections; try another network.';

// Resolves once the process writes a line matching `pattern` to stderr (or stdout).
function started(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const lines = [];
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}: ${lines.join('\n')}`)));
    for (const stream of [child.stdout, child.stderr].filter(Boolean)) {
      readline.createInterface({ input: stream }).on('line', (line) => {
        lines.push(line);
        if (pattern.test(line)) resolve(lines);
      });
    }
  });
}

describe('online session through a TURN relay when the direct path is blocked', { skip }, () => {
  let lan;
  let dir;
  let turn;
  let signal;
  let signalLog = [];
  const displays = [];
  const hosts = {};
  const secret = crypto.randomBytes(24).toString('hex');

  async function startSignal(withRelay) {
    await stop(signal);
    const relayHost = lan.hosts.find((h) => h.name === 'relay');
    const args = ['--mode', 'public', '--bind', relayHost.address, '--port', String(SIGNAL_PORT)];
    if (withRelay) {
      args.push('--turn-url', `turn:${relayHost.address}:${TURN_PORT}?transport=udp,turn:${relayHost.address}:${TURN_PORT}?transport=tcp`,
        '--turn-secret-file', path.join(dir, 'turn-secret'), '--turn-ttl', '600');
    }
    signal = spawnIn(relayHost, signalBinary, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    signalLog = await started(signal, /listening on/, 'dropwave-signal');
  }

  before(async () => {
    lan = createLan(['alpha', 'beta', 'relay']);
    const [alpha, beta, relay] = lan.hosts;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-turn-'));
    fs.writeFileSync(path.join(dir, 'turn-secret'), `${secret}\n`, { mode: 0o600 });
    // The firewall: the bridge forwards nothing between alpha and beta, and no IPv6 at all.
    nftIn(lan.ns, `table bridge dwblock {
      chain forward {
        type filter hook forward priority 0; policy accept;
        ether type ip6 drop
        ip saddr ${alpha.address} ip daddr ${beta.address} drop
        ip saddr ${beta.address} ip daddr ${alpha.address} drop
      }
    }\n`);
    const subnet = `10.${lan.subnet}.0`;
    fs.writeFileSync(path.join(dir, 'turnserver.conf'), [
      `listening-ip=${relay.address}`, `relay-ip=${relay.address}`, `listening-port=${TURN_PORT}`,
      'min-port=49152', 'max-port=49999', 'realm=dropwave.test', 'use-auth-secret',
      `static-auth-secret=${secret}`, 'fingerprint', 'no-tls', 'no-dtls', 'no-cli', 'no-multicast-peers',
      // coturn refuses private peers in some versions: the test LAN is one.
      `allowed-peer-ip=${subnet}.0-${subnet}.255`,
      `pidfile=${path.join(dir, 'turnserver.pid')}`, `userdb=${path.join(dir, 'turndb')}`, `log-file=${path.join(dir, 'turn.log')}`, 'simple-log',
      'verbose', '',
    ].join('\n'));
    turn = spawnIn(relay, 'turnserver', ['-c', path.join(dir, 'turnserver.conf')], { stdio: 'ignore' });
    // Its log is buffered: the listening sockets tell when it is up.
    const listening = (flag) => execFileSync('ip', ['netns', 'exec', relay.ns, 'ss', '-Hln', flag,
      `sport = :${TURN_PORT}`]).toString().trim() !== '';
    await waitFor(() => {
      if (turn.exitCode !== null) throw new Error(`turnserver exited with ${turn.exitCode}`);
      return listening('-u') && listening('-t');
    }, { what: 'turnserver' });
    await startSignal(true);

    for (const h of [alpha, beta]) {
      const { host, display } = await hostWindowIn(h,
        { args: ['--signaling-url', `http://${relay.address}:${SIGNAL_PORT}`, '--stun-url', ''] });
      displays.push(display);
      hosts[h.name] = host;
    }
  });

  after(async () => {
    for (const h of Object.values(hosts)) await h.close();
    await Promise.all([...displays, turn, signal].map(stop));
    if (lan) destroyLan(lan);
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the firewall drops direct traffic between the two hosts', async () => {
    const [alpha, beta, relay] = lan.hosts;
    const ping = (from, to) => {
      try {
        execFileSync('ip', ['netns', 'exec', from.ns, 'ping', '-c', '1', '-W', '1', to.address], { stdio: 'ignore' });
        return true;
      } catch {
        return false;
      }
    };
    assert.equal(ping(alpha, relay), true);
    assert.equal(ping(beta, relay), true);
    assert.equal(ping(alpha, beta), false);
  });

  test('the link opens through the relay: chat and a file arrive intact', async () => {
    const { alpha, beta } = hosts;
    const relay = lan.hosts.find((h) => h.name === 'relay');
    await pairHosts(alpha, beta);
    const links = [await openLink(alpha), await openLink(beta)];
    for (const link of links) {
      assert.ok(link, 'an open peer connection');
      assert.ok(link.local === 'relay' || link.remote === 'relay', `selected pair ${link.local} / ${link.remote}`);
      // The relay the server handed out (the webview lists one entry per URL), with short-lived
      // credentials of this page's own; no STUN server was set.
      assert.deepEqual(link.iceServers.flatMap((server) => server.urls).sort(),
        [`turn:${relay.address}:${TURN_PORT}?transport=tcp`, `turn:${relay.address}:${TURN_PORT}?transport=udp`]);
      const { username, credential } = link.iceServers[0];
      assert.ok(link.iceServers.every((server) => server.username === username && server.credential === credential));
      const expiry = Number(username.split(':')[0]);
      assert.ok(expiry > Date.now() / 1000 && expiry <= Date.now() / 1000 + 600, username);
      assert.equal(credential, crypto.createHmac('sha1', secret).update(username).digest('base64'));
    }
    assert.notEqual(links[0].iceServers[0].username, links[1].iceServers[0].username);
    // The server never writes the secret or a credential.
    const log = signalLog.join('\n');
    assert.ok(!log.includes(secret) && !links.some((l) => log.includes(l.iceServers[0].credential)));

    await say(alpha, 'through the relay');
    await waitFor(async () => (await lastReceived(beta)) === 'through the relay', { what: 'chat at beta' });
    await say(beta, 'and back');
    await waitFor(async () => (await lastReceived(alpha)) === 'and back', { what: 'chat at alpha' });
    const bytes = crypto.randomBytes(512 * 1024 + 77);
    assert.ok((await sendFile(alpha, beta, 'relayed.bin', bytes)).equals(bytes), 'downloaded bytes differ');

    await alpha.evaluate("document.getElementById('end-session-btn').click(); true");
    for (const h of [alpha, beta]) {
      await h.waitFor("document.getElementById('setup-view').classList.contains('active')", { timeout: 20000 });
      await waitFor(async () => (await openLink(h)) === null, { what: 'the relayed link to close' });
    }
  });

  test('without a relay the same setup fails with the notice of a link that cannot open', async () => {
    const { alpha, beta } = hosts;
    await startSignal(false);
    for (const h of [alpha, beta]) {
      await h.evaluate("document.getElementById('select-online-btn').click(); true");
      await h.waitFor(`document.getElementById('status-message').textContent === 'Ready. Create or join a session.'`,
        { timeout: 20000 });
    }
    await alpha.evaluate("document.getElementById('create-session-btn').click(); true");
    await alpha.waitFor(`document.getElementById('status-message').textContent === 'Code created...'`);
    const code = await alpha.evaluate("document.getElementById('session-code-text').textContent");
    await beta.evaluate(`document.getElementById('join-code-input').value = ${js(code)};
      document.getElementById('join-session-btn').click(); true`);
    for (const h of [alpha, beta]) {
      await h.waitFor(`document.getElementById('session-ended-text').textContent === ${js(LINK_FAILED_TEXT)}
        && !document.getElementById('session-ended-notice').classList.contains('hidden')`, { timeout: 60000 });
      assert.equal(await h.evaluate("document.getElementById('setup-view').classList.contains('active')"), true);
    }
  });
});
