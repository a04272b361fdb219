// Relay servers that the signaling service hands out: the page adds them to the ICE servers of
// that session's link, after its STUN entry, and leaves out entries that are not well formed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { launchBrowser, openPage, startSignal, startStaticServer, waitStatus } from './harness.mjs';
import { relayServers } from '../../src/ice-servers.js';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const SECRET = 'relay test secret';
const STUN = 'stun:127.0.0.1:9';
const TURN = 'turn:127.0.0.1:9?transport=udp';

let web;
let signal;
let browser;


before(async () => {
  web = await startStaticServer();
  // The server takes its relay from the environment it starts with.
  Object.assign(process.env, { DROPWAVE_SIGNAL_TURN_URL: TURN, DROPWAVE_SIGNAL_TURN_SECRET: SECRET });
  try {
    signal = await startSignal('public');
  } finally {
    delete process.env.DROPWAVE_SIGNAL_TURN_URL;
    delete process.env.DROPWAVE_SIGNAL_TURN_SECRET;
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await signal?.close();
  await web?.close();
});

async function newPage() {
  const page = await openPage(browser.context, web.url, { signalingUrl: signal.url, stunUrl: STUN });
  await waitStatus(page, 'Ready. Create or join a session.');
  // Every configuration a link is made with.
  await page.evaluate(() => {
    window.__configs = [];
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(config) {
        window.__configs.push(config);
        super(config);
      }
    };
  });
  return page;
}

test('both pages link with the STUN entry and relay credentials of their own', async () => {
  const [a, b] = [await newPage(), await newPage()];
  try {
    await a.click('#create-session-btn');
    await waitStatus(a, 'Code created...');
    await b.fill('#join-code-input', await a.textContent('#session-code-text'));
    await b.click('#join-session-btn');
    await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
    const servers = await Promise.all([a, b].map((p) => p.evaluate(() => window.__configs.map((c) => c.iceServers))));
    for (const [config] of servers) {
      assert.equal(config.length, 2);
      assert.deepEqual(config[0], { urls: STUN });
      const relay = config[1];
      assert.deepEqual(relay.urls, [TURN]);
      assert.match(relay.username, /^\d+:[0-9a-f]{16}$/);
      assert.equal(relay.credential, crypto.createHmac('sha1', SECRET).update(relay.username).digest('base64'));
    }
    assert.notEqual(servers[0][0][1].username, servers[1][0][1].username);
  } finally {
    await a.close();
    await b.close();
  }
});

test('entries of an "ice-servers" event that are not relays with credentials are left out', () => {
  const good = { urls: ['turns:relay.example:5349'], username: '1:x', credential: 'c' };
  const cases = [
    [null, []],
    [{ iceServers: 'turn:x' }, []],
    [{ iceServers: [good] }, [good]],
    [{ iceServers: [{ ...good, urls: 'turn:relay.example:3478' }] }, [{ ...good, urls: ['turn:relay.example:3478'] }]],
    [{ iceServers: [{ ...good, urls: ['stun:x', 'http://x', 'turn:a b', 'turn:ok:1'] }] }, [{ ...good, urls: ['turn:ok:1'] }]],
    [{ iceServers: [{ urls: ['turn:x'], username: 1, credential: 'c' }, { urls: ['turn:x'], username: 'u' }] }, []],
    [{ iceServers: Array(6).fill(good) }, Array(4).fill(good)],
  ];
  for (const [payload, expected] of cases) {
    assert.deepEqual(relayServers(payload), expected, JSON.stringify(payload));
  }
});
