// The main flow in two real host windows under the current DISPLAY, driven through the
// DevTools protocol: code, join, chat both ways, and a file that lands in the receiver's
// Downloads folder with identical bytes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { hostBinary, lastReceived, launchHost, say, sendFile, waitFor } from '../lib/host.mjs';
import { startSignal } from './harness.mjs';

const hosts = [];
let signal = null;
let skipReason = null;

const js = (value) => JSON.stringify(value);
const status = (host) => host.evaluate("document.getElementById('status-message').textContent");
const waitStatus = (host, text) => host.waitFor(
  `document.getElementById('status-message').textContent === ${js(text)}`, { timeout: 20000 });

function portIsFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

before(async () => {
  if (!fs.existsSync(hostBinary)) {
    skipReason = `host binary missing: ${hostBinary}`;
    return;
  }
  hosts.push(await launchHost(), await launchHost());
  // The signaling address is fixed when the host is built; serve it here when it is loopback.
  const url = new URL(await hosts[0].evaluate('window.dropwaveHost.settings.signalingUrl'));
  if (url.hostname !== '127.0.0.1' && url.hostname !== 'localhost') {
    skipReason = `the host is built for a remote signaling service (${url.href})`;
    return;
  }
  if (!(await portIsFree(Number(url.port)))) {
    skipReason = `port ${url.port} of the built-in signaling address is taken`;
    return;
  }
  signal = await startSignal('public', Number(url.port));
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
  for (const host of hosts) {
    // The first attempt may have run before the server was up: the Online tab tries again.
    await host.evaluate("document.getElementById('select-online-btn').click()");
    await waitStatus(host, 'Ready. Create or join a session.');
    assert.equal(await host.evaluate('window.isSecureContext'), true);
  }

  await a.evaluate("document.getElementById('create-session-btn').click()");
  await waitStatus(a, 'Code created...');
  const code = await a.evaluate("document.getElementById('session-code-text').textContent");
  assert.match(code, /^[0-9]{6}$/);
  await b.evaluate(`document.getElementById('join-code-input').value = ${js(code)};
    document.getElementById('join-session-btn').click()`);
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);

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
