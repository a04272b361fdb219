// A device without the app on the LAN of a sharing window (two test hosts on one bridge): it
// gets the browser page from the window's LAN server, asks to join with the page's own origin
// and a name, and reaches the window's consent prompt; other origins are refused; once sharing
// stops, the link says so. No packet leaves the test LAN meanwhile.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { hostBinary, waitFor } from '../lib/host.mjs';
import { hostWindowIn, stopChild } from '../lib/display.mjs';
import { canUseNamespaces, countLeaving, createLan, destroyLan } from '../lib/netns.mjs';

const js = (value) => JSON.stringify(value);
const click = (host, selector) => host.evaluate(`document.querySelector(${js(selector)}).click(); true`);
const waitStatus = (host, text) => host.waitFor(
  `document.getElementById('status-message').textContent === ${js(text)}`, { timeout: 20000 });
const consentText = (host) => host.evaluate(`document.getElementById('lan-consent').classList.contains('hidden')
  ? null : document.getElementById('lan-consent-text').textContent`);

const netnsClient = fileURLToPath(new URL('../signal/netns-client.mjs', import.meta.url));
const indexHtml = fs.readFileSync(new URL('../../src/index.html', import.meta.url));

const skip = !fs.existsSync(hostBinary) ? 'needs the built host'
  : (!canUseNamespaces() ? 'needs root and network namespaces' : false);

// GETs `path` from inside the phone's namespace with node:http (which lets the Host header be
// set); resolves with { status, headers, body }.
function getFrom(phone, url, headers = {}) {
  const program = `import http from 'node:http';
    const req = http.get(${js(url)}, { headers: ${js(headers)} }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => process.stdout.write(JSON.stringify({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString('base64') })));
    });
    req.on('error', (e) => process.stdout.write(JSON.stringify({ error: e.code })));`;
  const out = execFileSync('ip', ['netns', 'exec', phone.ns, process.execPath, '--input-type=module', '-e', program]);
  const answer = JSON.parse(out.toString());
  if (answer.body !== undefined) answer.body = Buffer.from(answer.body, 'base64');
  return answer;
}

// A stock socket.io client in the phone's namespace: its events as they come, and a way to wait.
function askFrom(phone, url, options) {
  const child = spawn('ip', ['netns', 'exec', phone.ns, process.execPath, netnsClient, url, 'polling,websocket',
    js(options)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  return {
    events,
    seen: (name) => events.find((e) => e.event === name),
    next: (name) => waitFor(() => events.find((e) => e.event === name), { what: `"${name}" at the phone` }),
    emit: (emit, arg) => child.stdin.write(`${js({ emit, arg })}\n`),
    kill: () => child.kill('SIGKILL'),
  };
}

describe('a browser joins a LAN share', { skip }, () => {
  let lan;
  let display;
  let alpha;
  let phone;
  let origin;
  const leaving = [];

  before(async () => {
    lan = createLan(['alpha', 'phone']);
    const [alphaLan] = lan.hosts;
    phone = lan.hosts[1];
    for (const h of lan.hosts) leaving.push([h.name, countLeaving(h, lan)]);
    ({ host: alpha, display } = await hostWindowIn(alphaLan));
    alpha.address = alphaLan.address;
    origin = `http://${alpha.address}:3004`;
    await click(alpha, '#select-lan-btn');
    await waitStatus(alpha, 'Ready to share or discover on the local network.');
  });

  after(async () => {
    await alpha?.close();
    await stopChild(display);
    if (lan) destroyLan(lan);
  });

  const links = () => alpha.evaluate(`window.dropwaveHost.invoke('lan-page-links')`);

  test('while sharing, the window names the link and its server serves the page', async () => {
    assert.deepEqual(await links(), []);
    assert.equal(getFrom(phone, `${origin}/`).error, 'ECONNREFUSED');
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing as "alpha"');
    assert.deepEqual(await links(), [`${origin}/`]);

    const page = getFrom(phone, `${origin}/`);
    assert.equal(page.status, 200);
    assert.ok(page.body.equals(indexHtml), 'the page\'s start file as it is');
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(page.headers['content-security-policy'], /^default-src 'none'; script-src 'self';.* connect-src 'self';/);
    assert.equal(page.headers['x-content-type-options'], 'nosniff');
    assert.equal(page.headers['referrer-policy'], 'no-referrer');
    assert.match(page.headers.etag, /^"[0-9a-f]{32}"$/);
    // A LAN link uses no servers: no STUN in the settings, and the sharer's name.
    const config = getFrom(phone, `${origin}/page-config.json`);
    assert.deepEqual(JSON.parse(config.body), { iceServers: [], lan: { name: 'alpha' } });
    // A request naming another host (a name rebound to this address) gets no page.
    assert.equal(getFrom(phone, `${origin}/`, { Host: 'evil.example:3004' }).status, 421);
  });

  test('the page\'s origin asks under its name, the window\'s person declines: nothing is left', async () => {
    const asker = askFrom(phone, origin, { extraHeaders: { Origin: origin }, auth: { name: 'Ana\'s phone' } });
    try {
      await asker.next('server-ready');
      await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`);
      assert.equal(await consentText(alpha), `"Ana's phone" (${phone.address}) wants to connect to this device.`);
      assert.equal(await alpha.evaluate(`document.getElementById('status-message').textContent`),
        `Connection request from "Ana's phone" (${phone.address}): accept or decline.`);
      await click(alpha, '#lan-consent-decline');
      const declined = await asker.next('join-declined');
      assert.deepEqual(declined.args, [{ reason: 'declined', message: 'The other device declined the connection.' }]);
      await waitStatus(alpha, `Declined "Ana's phone" (${phone.address}). Still sharing.`);
      assert.equal(await consentText(alpha), null);
      assert.equal(asker.seen('offer-received'), undefined);
    } finally {
      asker.kill();
    }
    // The seat is free and the window still shares: the next one is asked about again.
    const again = askFrom(phone, origin, { extraHeaders: { Origin: origin } });
    try {
      await again.next('server-ready');
      await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`);
      assert.equal(await consentText(alpha), `${phone.address} wants to connect to this device.`);
    } finally {
      again.kill();
    }
    await alpha.waitFor(`document.getElementById('lan-consent').classList.contains('hidden')`);
    await waitStatus(alpha, 'Sharing as "alpha"');
  });

  test('other origins stay refused', async () => {
    for (const other of ['https://evil.example', 'http://evil.example:3004', 'null']) {
      const asker = askFrom(phone, origin, { extraHeaders: { Origin: other } });
      try {
        const refused = await asker.next('connect_error');
        assert.deepEqual(refused.args, ['This page may not connect here.'], other);
      } finally {
        asker.kill();
      }
    }
    assert.equal(await consentText(alpha), null);
  });

  test('sharing stopped: the link says so, nobody gets in; sharing again serves the page again', async () => {
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing stopped. Now searching...');
    assert.deepEqual(await links(), []);
    const notice = getFrom(phone, `${origin}/`);
    assert.equal(notice.status, 503);
    assert.equal(notice.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(notice.body.toString(), /<h1>This device is not sharing right now\.<\/h1>/);
    assert.match(notice.headers['content-security-policy'], /^default-src 'none';/);
    assert.equal(getFrom(phone, `${origin}/renderer.js`).status, 404);
    assert.equal(getFrom(phone, `${origin}/page-config.json`).status, 404);
    const late = askFrom(phone, origin, { extraHeaders: { Origin: origin } });
    try {
      assert.deepEqual((await late.next('connect_error')).args, ['No device is sharing here.']);
    } finally {
      late.kill();
    }

    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing as "alpha"');
    assert.equal(getFrom(phone, `${origin}/`).status, 200);
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing stopped. Now searching...');
  });

  test('no packet left the test LAN', () => {
    for (const [name, count] of leaving) assert.equal(count(), 0, `packets beyond the LAN from ${name}`);
  });
});
