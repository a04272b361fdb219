// The main flow in two real host windows under the current DISPLAY, driven through the
// DevTools protocol: code, join, chat both ways, and a file that lands in the receiver's
// Downloads folder with identical bytes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { hostBinary, lastReceived, launchHost, pairHosts, say, sendFile, serveBuiltInSignaling, waitFor } from '../lib/host.mjs';
import { startSignal } from './harness.mjs';

const hosts = [];
let signal = null;
let skipReason = null;

const js = (value) => JSON.stringify(value);
const status = (host) => host.evaluate("document.getElementById('status-message').textContent");
const waitStatus = (host, text) => host.waitFor(
  `document.getElementById('status-message').textContent === ${js(text)}`, { timeout: 20000 });

before(async () => {
  if (!fs.existsSync(hostBinary)) {
    skipReason = `host binary missing: ${hostBinary}`;
    return;
  }
  hosts.push(await launchHost(), await launchHost());
  // The signaling address is fixed when the host is built; serve it here when it is loopback.
  const served = await serveBuiltInSignaling(hosts[0], startSignal);
  skipReason = served.skip || null;
  signal = served.signal || null;
});

after(async () => {
  for (const host of hosts) await host.close();
  await signal?.close();
});

test('two host windows: code, join, chat, and a file into Downloads', async (t) => {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  const [a, b] = hosts;
  assert.equal(await a.evaluate('window.isSecureContext'), true);
  assert.match(await pairHosts(a, b), /^[0-9]{6}$/);

  await say(a, 'hello from <a>');
  await waitFor(async () => (await lastReceived(b)) === 'hello from <a>', { what: 'chat at b' });
  await say(b, '  and back  ');
  await waitFor(async () => (await lastReceived(a)) === '  and back  ', { what: 'chat at a' });

  const bytes = crypto.randomBytes(3 * 1024 * 1024 + 12345);
  assert.ok((await sendFile(a, b, 'holiday photos.bin', bytes)).equals(bytes), 'downloaded bytes differ');
  await a.waitFor("document.querySelector('#chat-history .file-message.sent .file-status-text.completed') !== null");

  // Ending on one side brings both back to a fresh online setup.
  await b.evaluate("document.getElementById('end-session-btn').click()");
  await Promise.all([waitStatus(a, 'Ready. Create or join a session.'), waitStatus(b, 'Ready. Create or join a session.')]);
  assert.equal(await status(a), 'Ready. Create or join a session.');
});
