// Two real windows that had one session find each other online after both restart, and connect
// with one click and one Accept, no code; a device forgotten on one side is no longer online on
// the other.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { hostBinary, lastReceived, launchHost, pairHosts, say, useSignaling } from '../lib/host.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const WAIT = { timeout: 90000 };
const statusIs = (text) => `document.getElementById('status-message').textContent === ${JSON.stringify(text)}`;
const shown = (id) => `!document.getElementById(${JSON.stringify(id)}).classList.contains('hidden')`;
const onlineCount = "document.querySelectorAll('#remembered-list .remembered-online').length";

// The remembered devices as kept in the page's IndexedDB, secrets included.
const STORED = `new Promise((resolve, reject) => {
  const open = indexedDB.open('dropwave-identity');
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const all = open.result.transaction('devices').objectStore('devices').getAll();
    all.onsuccess = () => { open.result.close(); resolve(all.result); };
    all.onerror = () => reject(all.error);
  };
})`;

describe('remembered devices online', { skip }, () => {
  let signal;
  const hosts = [];

  before(async () => {
    signal = await startSignal('public');
    useSignaling(signal.url);
  });

  after(async () => {
    for (const host of hosts) await host?.close();
    await signal?.close();
  });

  test('paired once by code, both restart, see each other online and connect with one Accept', async () => {
    const a = await launchHost();
    const b = await launchHost();
    hosts.push(a, b);
    await pairHosts(a, b);
    await a.waitFor("document.getElementById('safety-number-code').textContent !== ''", WAIT);
    const number = await a.evaluate("document.getElementById('safety-number-code').textContent");
    // Both keep the one secret they agreed on over the link.
    await a.waitFor(`${STORED}.then((d) => d.length === 1 && typeof d[0].secret === 'string')`, WAIT);
    await b.waitFor(`${STORED}.then((d) => d.length === 1 && typeof d[0].secret === 'string')`, WAIT);
    const [[da], [db]] = [await a.evaluate(STORED), await b.evaluate(STORED)];
    assert.match(da.secret, /^[0-9a-f]{64}$/);
    assert.equal(db.secret, da.secret);
    await a.evaluate("document.getElementById('end-session-btn').click()");
    await b.waitFor(statusIs('Ready. Create or join a session.'), WAIT);
    await a.close();
    await b.close();
    // The service never saw the secret.
    assert.ok(!signal.log().includes(da.secret));

    // Same profiles again: no code this time.
    const a2 = await launchHost({ home: a.home });
    const b2 = await launchHost({ home: b.home });
    hosts.push(a2, b2);
    for (const host of [a2, b2]) {
      await host.evaluate("document.getElementById('remembered-devices').open = true");
      await host.waitFor(`${onlineCount} === 1`, WAIT);
    }
    assert.match(await a2.evaluate("document.getElementById('remembered-online').textContent"), /1 online/);
    await a2.evaluate("document.querySelector('#remembered-list .remembered-connect').click()");
    await a2.waitFor(shown('presence-waiting'), WAIT);
    await b2.waitFor(shown('presence-request'), WAIT);
    assert.match(await b2.evaluate("document.getElementById('presence-request-text').textContent"),
      /^Unnamed device wants to connect/);
    await b2.evaluate("document.getElementById('presence-accept').click()");
    await Promise.all([a2, b2].map((h) => h.waitFor(statusIs('Session active.'), WAIT)));
    assert.equal(await a2.evaluate(shown('presence-waiting')), false);
    // The same devices: the same number, and no warning.
    for (const host of [a2, b2]) {
      await host.waitFor("document.getElementById('safety-number-code').textContent !== ''", WAIT);
      assert.equal(await host.evaluate("document.getElementById('safety-number-code').textContent"), number);
      await host.waitFor(shown('verify-device-btn'), WAIT);
      assert.equal(await host.evaluate(shown('identity-warning')), false);
    }
    await say(a2, 'no code needed');
    await b2.waitFor(`Array.from(document.querySelectorAll('#chat-history .chat-message.received')).length > 0`, WAIT);
    assert.equal(await lastReceived(b2), 'no code needed');
    await a2.evaluate("document.getElementById('end-session-btn').click()");
    await b2.waitFor(statusIs('Ready. Create or join a session.'), WAIT);
    await a2.waitFor(statusIs('Ready. Create or join a session.'), WAIT);

    // Forgotten on one side: its tag goes, and the other no longer sees it online.
    await a2.waitFor(`${onlineCount} === 1`, WAIT);
    await b2.evaluate("document.getElementById('remembered-devices').open = true");
    await b2.waitFor("document.querySelector('#remembered-list .remembered-forget') !== null", WAIT);
    await b2.evaluate("document.querySelector('#remembered-list .remembered-forget').click()");
    await b2.waitFor(`${STORED}.then((d) => d.length === 0)`, WAIT);
    await a2.waitFor(`${onlineCount} === 0`, WAIT);
    assert.equal(await a2.evaluate("document.querySelectorAll('#remembered-list .remembered-connect').length"), 0);
  });
});
