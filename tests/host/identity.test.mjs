// Two real host windows linked online: one safety number on both, taken from the certificates
// of the link each page really holds.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { hostBinary, launchHost, pairHosts, useSignaling } from '../lib/host.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;

// The page's own view of its link, recomputed here from the descriptions the webview holds.
const SHOWN_AND_DERIVED = `(async () => {
  const link = window.__links.at(-1);
  return {
    shown: document.getElementById('safety-number-code').textContent,
    visible: !document.getElementById('safety-number').classList.contains('hidden'),
    derived: await (await import('./safety-number.js')).safetyNumber(link.currentLocalDescription.sdp,
      link.currentRemoteDescription.sdp),
    fingerprints: [link.currentLocalDescription.sdp, link.currentRemoteDescription.sdp]
      .map((sdp) => sdp.match(/a=fingerprint:\\S+ (\\S+)/)[1]),
  };
})()`;

const KEEP_LINKS = `(() => {
  window.__links = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); window.__links.push(this); }
  };
  return true;
})()`;

describe('safety number between two host windows', { skip }, () => {
  let a;
  let b;
  let signal;

  before(async () => {
    signal = await startSignal('public');
    useSignaling(signal.url);
    a = await launchHost();
    b = await launchHost();
  });

  after(async () => {
    await a?.close();
    await b?.close();
    await signal?.close();
  });

  test('both windows show the same code, the one their own certificates give', async (t) => {
    for (const host of [a, b]) await host.evaluate(KEEP_LINKS);
    await pairHosts(a, b);
    await a.waitFor(`document.getElementById('safety-number-code').textContent !== ''`);
    await b.waitFor(`document.getElementById('safety-number-code').textContent !== ''`);
    const [na, nb] = [await a.evaluate(SHOWN_AND_DERIVED), await b.evaluate(SHOWN_AND_DERIVED)];
    assert.match(na.shown, /^\d{5} \d{5} \d{5}$/);
    assert.equal(nb.shown, na.shown);
    assert.equal(na.derived, na.shown);
    assert.equal(nb.derived, nb.shown);
    assert.ok(na.visible && nb.visible);
    // Each page's own fingerprint is the other's remote one: the number covers both ends.
    assert.deepEqual(nb.fingerprints, [...na.fingerprints].reverse());
  });
});
