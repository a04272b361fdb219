// Two real host windows on two test hosts (network namespaces on one bridge), each with its
// own host name and display: sharing, discovery, a session over the LAN, and withdrawal.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chooseFiles, hostBinary, lastReceived, openLink, say, sendFile, waitFor } from '../lib/host.mjs';
import { hostWindowIn, stopChild } from '../lib/display.mjs';
import { canUseNamespaces, createLan, destroyLan, spawnIn, watchDns } from '../lib/netns.mjs';

const js = (value) => JSON.stringify(value);
const click = (host, selector) => host.evaluate(`document.querySelector(${js(selector)}).click(); true`);
const waitStatus = (host, text) => host.waitFor(
  `document.getElementById('status-message').textContent === ${js(text)}`, { timeout: 20000 });

const netnsClient = fileURLToPath(new URL('../signal/netns-client.mjs', import.meta.url));

const consentText = (host) => host.evaluate(`document.getElementById('lan-consent').classList.contains('hidden')
  ? null : document.getElementById('lan-consent-text').textContent`);
const safetyNumber = (host) => host.waitFor(`document.getElementById('safety-number-code').textContent`);
const peerName = (host) => host.evaluate(`document.getElementById('peer-name').classList.contains('hidden')
  ? null : document.getElementById('peer-name').textContent`);

// Beta asks, alpha's person answers: 'accept' ends with both pages in session.
async function askAndAnswer(alpha, beta, answer) {
  await beta.waitFor(`!document.querySelector('#lan-user-alpha .connect-btn').disabled`);
  await click(beta, '#lan-user-alpha .connect-btn');
  await waitStatus(beta, 'Waiting for alpha to accept...');
  await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`);
  assert.equal(await consentText(alpha), `"beta" (${beta.address}) wants to connect to this device.`);
  assert.equal(await alpha.evaluate(`document.getElementById('status-message').textContent`),
    `Connection request from "beta" (${beta.address}): accept or decline.`);
  if (answer === 'accept') {
    await click(alpha, '#lan-consent-accept');
    await Promise.all([waitStatus(alpha, 'Session active.'), waitStatus(beta, 'Session active.')]);
    assert.equal(await consentText(alpha), null);
  } else if (answer === 'decline') {
    await click(alpha, '#lan-consent-decline');
  }
}

// A stock socket.io client on a test host's own loopback, trying for the sharer's seat on its
// LAN server: resolves with 'ready' or the connect error's text.
function claimSeat(host, extra) {
  const child = spawnIn(host, process.execPath, [netnsClient, 'http://127.0.0.1:3004', 'websocket', js(extra)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`seat client exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const { event, args } = JSON.parse(line);
      if (event === 'server-ready') resolve('ready');
      else if (event === 'connect_error') resolve(args[0]);
    });
  }).finally(() => child.kill('SIGKILL'));
}

const skip = !fs.existsSync(hostBinary) ? 'needs the built host'
  : (!canUseNamespaces() ? 'needs root and network namespaces' : false);

describe('LAN mode between two hosts', { skip }, () => {
  let lan;
  const displays = [];
  const hosts = {};
  const dnsQueries = {};

  before(async () => {
    lan = createLan(['alpha', 'beta']);
    for (const h of lan.hosts) dnsQueries[h.name] = watchDns(h);
    for (const h of lan.hosts) {
      const { host, display } = await hostWindowIn(h);
      displays.push(display);
      hosts[h.name] = host;
      host.address = h.address;
    }
  });

  after(async () => {
    for (const h of Object.values(hosts)) await h.close();
    await Promise.all(displays.map(stopChild));
    if (lan) destroyLan(lan);
  });

  test('each host reports its own LAN address', async () => {
    for (const h of Object.values(hosts)) {
      assert.equal(await h.evaluate(`window.dropwaveHost.invoke('get_local_ip')`), h.address);
    }
  });

  test('sharing on one host is discovered on the other, and withdrawn on stop', async () => {
    const { alpha, beta } = hosts;
    await beta.evaluate(`(async () => {
      window.lanEvents = [];
      for (const name of ['peer-found', 'peer-lost']) {
        await window.dropwaveHost.event.listen(name, (e) => window.lanEvents.push([e.event, e.payload]));
      }
      await window.dropwaveHost.invoke('start-lan-discovery');
      return true;
    })()`);
    const shared = await alpha.evaluate(`window.dropwaveHost.invoke('start-lan-broadcast')`);
    assert.deepEqual(shared, { success: true, name: 'alpha', error: '' });

    await beta.waitFor(`window.lanEvents.some(([e, p]) => e === 'peer-found' && p.name === 'alpha')`,
      { timeout: 15000 });
    const found = await beta.evaluate(`window.lanEvents.find(([e, p]) => e === 'peer-found' && p.name === 'alpha')[1]`);
    assert.deepEqual(found, { name: 'alpha', host: alpha.address, port: 3004 });

    // The embedded signaling server answers on the LAN address; with no sharing page
    // connected to it yet, it refuses a remote page.
    const ready = await beta.evaluate(`new Promise((resolve) => {
      const s = io('http://${alpha.address}:3004', { reconnection: false, timeout: 3000 });
      s.on('server-ready', () => { s.disconnect(); resolve('server-ready'); });
      s.on('connect_error', (e) => resolve('error ' + e.message));
    })`);
    assert.equal(ready, 'error No device is sharing here.');

    // The command with a name of its own announces that name too.
    assert.equal(await alpha.evaluate(`window.dropwaveHost.invoke('start_lan_broadcast', { name: 'Office PC' })`), null);
    await beta.waitFor(`window.lanEvents.some(([e, p]) => e === 'peer-found' && p.name === 'Office PC')`,
      { timeout: 15000 });
    assert.deepEqual(
      await beta.evaluate(`window.lanEvents.find(([e, p]) => e === 'peer-found' && p.name === 'Office PC')[1]`),
      { name: 'Office PC', host: alpha.address, port: 3004 });

    // One line for each call: while sharing, and again with nothing left to stop.
    const stopLines = () => alpha.stdout().split('\n').filter((l) => l === 'Stopping services...').length;
    const before = stopLines();
    assert.equal(await alpha.evaluate(`window.dropwaveHost.invoke('stop_lan_services')`), null);
    await waitFor(() => stopLines() === before + 1, { timeout: 5000, what: 'the first stop line' });
    for (const name of ['alpha', 'Office PC']) {
      await beta.waitFor(`window.lanEvents.some(([e, p]) => e === 'peer-lost' && p.name === ${js(name)})`,
        { timeout: 15000 });
    }
    assert.equal(await alpha.evaluate(`window.dropwaveHost.invoke('stop_lan_services', { ignored: 1 })`), null);
    await waitFor(() => stopLines() === before + 2, { timeout: 5000, what: 'the second stop line' });
  });

  test('the pages: share, list, connect, chat both ways, a file, stop sharing', async () => {
    const { alpha, beta } = hosts;
    for (const h of [alpha, beta]) {
      await click(h, '#select-lan-btn');
      await waitStatus(h, 'Ready to share or discover on the local network.');
    }
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing as "alpha"');
    assert.equal(await alpha.evaluate(`document.querySelector('#lan-sharing-status strong').textContent`), 'alpha');
    // Nothing else on alpha gets its seat: neither a web page nor a program without the secret.
    const alphaLan = lan.hosts.find((h) => h.name === 'alpha');
    assert.equal(await claimSeat(alphaLan, { extraHeaders: { Origin: 'https://evil.example' } }),
      'This page may not connect here.');
    assert.equal(await claimSeat(alphaLan, { auth: { seat: 'a guess' } }), "Only this device's own window may share it.");

    // Beta lists alpha (alpha does not list itself).
    await beta.waitFor(`!!document.getElementById('lan-user-alpha')`, { timeout: 15000 });
    assert.equal(await alpha.evaluate(`document.getElementById('lan-user-alpha')`), null);

    await askAndAnswer(alpha, beta, 'accept');
    // No STUN or TURN server on a LAN (the hosts have no internet to look one up): host
    // candidates, and not one DNS query from either host so far, though each has the built-in
    // STUN address.
    for (const h of [alpha, beta]) {
      assert.deepEqual(await openLink(h), { iceServers: [], local: 'host', remote: 'host' });
    }
    for (const [name, count] of Object.entries(dnsQueries)) {
      if (count) assert.equal(count(), 0, `DNS queries from ${name}`);
    }
    // Each side names the other, and both show one safety number.
    assert.equal(await peerName(alpha), 'Connected with beta');
    assert.equal(await peerName(beta), 'Connected with alpha');
    const code = await safetyNumber(alpha);
    assert.match(code, /^\d{5} \d{5} \d{5}$/);
    assert.equal(await safetyNumber(beta), code);

    await say(alpha, 'over the LAN <b>');
    await waitFor(async () => (await lastReceived(beta)) === 'over the LAN <b>', { what: 'chat at beta' });
    await say(beta, 'and back');
    await waitFor(async () => (await lastReceived(alpha)) === 'and back', { what: 'chat at alpha' });

    const bytes = crypto.randomBytes(1024 * 1024 + 4321);
    assert.ok((await sendFile(alpha, beta, 'lan file.bin', bytes)).equals(bytes), 'downloaded bytes differ');
    // A file left unsaved keeps its Download after the session (a saved one gives its stored
    // bytes up when the session ends): the next test saves it.
    const unsaved = path.join(alpha.home, 'lan unsaved.bin');
    fs.writeFileSync(unsaved, crypto.randomBytes(64 * 1024));
    await chooseFiles(alpha, [unsaved]);
    await beta.waitFor(`Array.from(document.querySelectorAll('#chat-history .file-message.received'))
      .some((i) => i.querySelector('.file-name').textContent === 'lan unsaved.bin' && i.querySelector('.download-btn:not([disabled])'))`,
    { timeout: 60000 });

    // Beta ends; alpha's page takes its seat back (with its secret) and can be reached again.
    await click(beta, '#end-session-btn');
    await waitStatus(beta, 'Ready to share or discover on the local network.');
    await waitStatus(alpha, 'Sharing as "alpha"');
    await askAndAnswer(alpha, beta, 'accept');
    await say(beta, 'second round');
    await waitFor(async () => (await lastReceived(alpha)) === 'second round', { what: 'second chat at alpha' });

    // Now alpha ends the session, then stops sharing: beta's list drops alpha.
    await click(alpha, '#end-session-btn');
    await alpha.waitFor(`document.getElementById('setup-view').classList.contains('active')`);
    await beta.waitFor(`document.getElementById('setup-view').classList.contains('active')`);
    await alpha.waitFor(`document.getElementById('toggle-lan-share-btn').classList.contains('sharing')`);
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing stopped. Now searching...');
    await beta.waitFor(`document.getElementById('lan-user-alpha') === null`, { timeout: 15000 });
  });

  test('a save that fails is shown on its file item; Download then tries again', async () => {
    const { beta } = hosts;
    const item = "Array.from(document.querySelectorAll('#chat-history .file-message.received'))"
      + ".filter((i) => i.querySelector('.file-name').textContent === 'lan unsaved.bin').pop()";
    const failedText = `(${item}.querySelector('.file-status-text.failed') || { textContent: null }).textContent`;
    const downloads = path.join(beta.home, 'Downloads');
    const aside = `${downloads}.aside`;
    fs.renameSync(downloads, aside);
    fs.writeFileSync(downloads, 'a file where the folder should be');
    try {
      await beta.evaluate(`${item}.querySelector('.download-btn').click(); true`);
      await beta.waitFor(`${failedText} !== null`);
      assert.match(await beta.evaluate(failedText), /^ Save failed: ./);
    } finally {
      fs.rmSync(downloads);
      fs.renameSync(aside, downloads);
    }
    await beta.evaluate(`${item}.querySelector('.download-btn').click(); true`);
    assert.equal(await beta.evaluate(failedText), null);
    await waitFor(() => fs.existsSync(path.join(downloads, 'lan unsaved.bin')), { what: 'the second save' });
  });

  test('consent: a decline and no answer turn beta away with a status on both; sharing goes on; then Accept', async () => {
    const { alpha, beta } = hosts;
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing as "alpha"');
    await beta.waitFor(`!!document.getElementById('lan-user-alpha')`, { timeout: 15000 });

    await askAndAnswer(alpha, beta, 'decline');
    await waitStatus(alpha, `Declined "beta" (${beta.address}). Still sharing.`);
    await waitStatus(beta, 'alpha declined the connection.');
    assert.equal(await consentText(alpha), null);

    // Nobody answers: the prompt gives up on its own after its time limit.
    await askAndAnswer(alpha, beta, 'none');
    await alpha.waitFor(`document.getElementById('status-message').textContent
      === ${js(`No answer in time: "beta" (${beta.address}) was turned away. Still sharing.`)}`, { timeout: 45000 });
    await waitStatus(beta, 'alpha did not answer the connection request.');
    assert.equal(await consentText(alpha), null);

    // Both pages stay usable: alpha still shares and is listed, and the next ask gets in.
    for (const h of [alpha, beta]) {
      assert.equal(await h.evaluate(`document.getElementById('setup-view').classList.contains('active')`), true);
    }
    assert.equal(await alpha.evaluate(`document.getElementById('toggle-lan-share-btn').classList.contains('sharing')`), true);
    assert.ok(await beta.evaluate(`!!document.getElementById('lan-user-alpha')`));
    await askAndAnswer(alpha, beta, 'accept');
    await click(beta, '#end-session-btn');
    await waitStatus(alpha, 'Sharing as "alpha"');

    // A joiner that only follows the old flow (connects, then waits for an offer) and gives no
    // name: alpha is asked about its address alone, and the offer comes only after Accept.
    const betaLan = lan.hosts.find((h) => h.name === 'beta');
    const old = spawnIn(betaLan, process.execPath, [netnsClient, `http://${alpha.address}:3004`, 'websocket'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const events = [];
    readline.createInterface({ input: old.stdout }).on('line', (line) => events.push(JSON.parse(line).event));
    try {
      await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`);
      assert.equal(await consentText(alpha), `${beta.address} wants to connect to this device.`);
      assert.ok(events.includes('server-ready') && !events.includes('offer-received'));
      await click(alpha, '#lan-consent-accept');
      await waitFor(() => events.includes('offer-received'), { what: 'the offer at the old-flow joiner' });
    } finally {
      old.kill('SIGKILL');
    }
    await waitStatus(alpha, 'Sharing as "alpha"');
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing stopped. Now searching...');
  });

  test('a host that exits says goodbye: the other lists it no more', async () => {
    const { alpha, beta } = hosts;
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing as "alpha"');
    await beta.waitFor(`!!document.getElementById('lan-user-alpha')`, { timeout: 15000 });
    // Its records would live on for minutes; only the goodbye removes them this soon.
    alpha.child.kill('SIGTERM');
    assert.deepEqual(await alpha.exited, { code: 0, signal: null });
    await beta.waitFor(`document.getElementById('lan-user-alpha') === null`, { timeout: 10000 });
  });
});
