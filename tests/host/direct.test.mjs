// The direct path between two real host windows on loopback, driven through the DevTools
// protocol: files chosen through the host's chooser go host to host, verified, and are saved
// by the host; the page's protocols take over when no direct connection authenticates.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { hostBinary, launchHost, pairHosts, useSignaling, waitFor } from '../lib/host.mjs';
import {
  DIRECT_SENT_TITLE, MIB, bigFile, chooseByDialog, downloadMatches, helloPort, item, itemState, launchDirectHost,
  sha256, stagedRuns, waitAction, waitProgress,
} from '../lib/direct.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const DAMAGE_AT = 6 * MIB + 5;
const BIG = 3 * 1024 * MIB;
// The sender of a large file the test acts on mid-way: however fast the machine, the file is
// still on its way when the test sees its progress (drawn about once a second).
const PACED = { DROPWAVE_TEST_DIRECT_PACE: String(256 * MIB) };

let signal = null;
let skipReason = skip;

// A file of gigabytes, removed once its test is done: the run's disk use stays near one such file
// and its received copy.
function bigFor(t, dir, name, size) {
  const file = bigFile(dir, name, size);
  t.after(() => fs.rmSync(file, { force: true }));
  return file;
}

// One server of this file's own, on a port the system chose, for every window it starts.
before(async () => {
  if (skipReason) return;
  signal = await startSignal('public');
  useSignaling(signal.url);
});

async function pair(a, b) {
  if (!skipReason) await pairHosts(a, b);
}

after(async () => {
  await signal?.close();
});

// Runs openssl s_client against a port and gives its output; `cert` is [certFile, keyFile] or null.
function sClient(port, cert) {
  return new Promise((resolve) => {
    const args = ['s_client', '-connect', `127.0.0.1:${port}`, '-tls1_3', '-ign_eof'];
    if (cert) args.push('-cert', cert[0], '-key', cert[1]);
    const child = spawn('openssl', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.stdin.end('GET / HTTP/1.0\r\n\r\n');
    const timer = setTimeout(() => child.kill(), 10000);
    child.once('exit', (code) => { clearTimeout(timer); resolve({ code, out }); });
  });
}

function ownCertificate(dir) {
  const key = path.join(dir, 'intruder.key');
  const cert = path.join(dir, 'intruder.pem');
  spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=intruder'], { stdio: 'ignore' });
  return [cert, key];
}

describe('direct path between two host windows on loopback', { skip }, () => {
  let a;
  let b;

  before(async () => {
    a = await launchDirectHost({ env: PACED });
    // b's engine damages one byte of the first file it sends past this offset.
    b = await launchDirectHost({ env: { DROPWAVE_TEST_DIRECT_DAMAGE_AT: String(DAMAGE_AT) } });
    await pair(a, b);
  });

  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('several files at once both ways: identical bytes saved, staged copies gone', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const sizes = [5 * MIB + 1, 2 * MIB, 10000, 1];
    const fromA = sizes.map((n, i) => bigFile(a.home, `a-${i}.bin`, n));
    const fromB = sizes.map((n, i) => bigFile(b.home, `b-${i}.bin`, n + 7));
    await Promise.all([chooseByDialog(a, fromA), chooseByDialog(b, fromB)]);
    for (const [sender, receiver, files] of [[a, b, fromA], [b, a, fromB]]) {
      for (const file of files) {
        const saved = await downloadMatches(receiver, file);
        assert.equal(path.dirname(saved), path.join(receiver.home, 'Downloads'));
        await waitAction(sender, 'sent', path.basename(file), ' Saved');
        assert.equal((await itemState(sender, 'sent', path.basename(file))).title, DIRECT_SENT_TITLE);
      }
    }
    // Saving moved every file out of staging, and Download gave way to Show in folder.
    for (const host of [a, b]) assert.deepEqual(stagedRuns(host.home).flatMap((r) => r.files), []);
    assert.equal(await b.evaluate(`(() => { const i = ${item('received', 'a-2.bin')};
      return !i.querySelector('.download-btn') && !!i.querySelector('.show-file-btn'); })()`), true);
    // The same name sent and saved again gets a new one.
    await chooseByDialog(a, [fromA[2]]);
    const again = await downloadMatches(b, fromA[2]);
    assert.equal(again, path.join(b.home, 'Downloads', 'a-2 (1).bin'));
  });

  test('the page cannot send a file the host did not hand out', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const secret = bigFile(a.home, 'secret.bin', 100);
    for (const file of [secret, '0123456789abcdef0123456789abcdef', '']) {
      const refused = await a.evaluate(`window.dropwaveHost.invoke('direct_send', { file: ${JSON.stringify(file)},
        transferId: 'file-1' }).then(() => 'sent', (e) => e)`);
      assert.equal(refused, `file token \`${file}\` was not handed out by this window`);
    }
  });

  test('one damaged byte: the receiver discards the file, both items say so', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const name = 'damaged.bin';
    await chooseByDialog(b, [bigFile(b.home, name, 8 * MIB)]);
    await waitAction(a, 'received', name, ' The received file was damaged and has been discarded.');
    await waitAction(b, 'sent', name, ' The other side could not verify or store the file. Retry');
    assert.equal((await itemState(a, 'received', name)).failed, true);
    assert.deepEqual(stagedRuns(a.home).flatMap((r) => r.files), []);
  });

  test('cancel mid-file from either side; the next file is intact', async (t) => {
    if (skipReason) return t.skip(skipReason);
    for (const side of ['sender', 'receiver']) {
      const name = `cancel-by-${side}.bin`;
      await chooseByDialog(a, [bigFor(t, a.home, name, BIG)]);
      await waitProgress(b, 'received', name, 1);
      const [host, dir] = side === 'sender' ? [a, 'sent'] : [b, 'received'];
      await host.evaluate(`(${item(dir, name)}).querySelector('.cancel-btn').click(); true`);
      // Each item says who cancelled; the sender may send the file again.
      const [sentSays, receivedSays] = side === 'sender' ? [' You cancelled', ' Cancelled by the other person']
        : [' Cancelled by the other person', ' You cancelled'];
      await waitAction(a, 'sent', name, `${sentSays} Retry`);
      await waitAction(b, 'received', name, receivedSays);
      await waitFor(() => stagedRuns(b.home).flatMap((r) => r.files).length === 0, { what: 'the partial file removed' });
      const next = bigFile(a.home, `after-${name}`, 3 * MIB + 3);
      await chooseByDialog(a, [next]);
      await downloadMatches(b, next);
    }
  });

  test('a third party is refused at the listener, with its own certificate and with none', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const port = await helloPort(a);
    for (const cert of [ownCertificate(a.home), null]) {
      const { out } = await sClient(port, cert);
      // Nothing comes back: with the link up nobody listens; otherwise the connection is closed
      // before any byte, or the handshake ends in an alert.
      assert.doesNotMatch(out, /HTTP/, out);
      assert.match(out, /Connection refused|handshake has read 0 bytes|alert/, out);
    }
    const next = bigFile(a.home, 'after-intruders.bin', MIB);
    await chooseByDialog(a, [next]);
    await downloadMatches(b, next);
  });

  test('the connection cut mid-file: it resumes and the file is intact', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const name = 'cut.bin';
    const source = bigFor(t, a.home, name, BIG);
    const ports = [await helloPort(a), await helloPort(b)];
    await chooseByDialog(a, [source]);
    await waitProgress(b, 'received', name, 30);
    const filter = ports.map((p) => `sport = :${p} or dport = :${p}`).join(' or ');
    const killed = spawnSync('ss', ['-K', 'state', 'established', `( ${filter} )`], { encoding: 'utf8' });
    assert.equal(killed.status, 0, killed.stderr);
    fs.rmSync(await downloadMatches(b, source));
    const stats = await a.evaluate("window.dropwaveHost.invoke('direct_stats', {})");
    assert.ok(stats.connections >= 2, JSON.stringify(stats));
  });
});

describe('the page\'s protocols take over', { skip }, () => {
  test('no direct connection within the limit: files go by the fast protocol; a stranger is refused meanwhile', async (t) => {
    const a = await launchDirectHost();
    const b = await launchDirectHost();
    try {
      // b's hello never reaches a, so a never dials or accepts, and b's rendezvous runs dry.
      await b.evaluate('window.__dropHello = true');
      await pair(a, b);
      if (skipReason) return t.skip(skipReason);
      const port = await helloPort(b);
      const { out } = await sClient(port, ownCertificate(b.home));
      assert.doesNotMatch(out, /HTTP/, out);
      assert.match(out, /handshake has read 0 bytes|alert/, out);
      const fromA = bigFile(a.home, 'by-fast.bin', 2 * MIB + 9);
      const fromB = bigFile(b.home, 'by-fast-too.bin', MIB);
      await Promise.all([chooseByDialog(a, [fromA]), chooseByDialog(b, [fromB])]);
      await waitAction(b, 'received', 'by-fast.bin', ' Download');
      await waitAction(a, 'received', 'by-fast-too.bin', ' Download');
      assert.equal((await itemState(a, 'sent', 'by-fast.bin')).title, '');
      assert.equal((await itemState(b, 'sent', 'by-fast-too.bin')).title, '');
    } finally {
      await a.close();
      await b.close();
    }
  });
});

describe('staging folder', { skip }, () => {
  test('what the person did not save leaves it when the session ends; what was saved stays saved', async (t) => {
    const a = await launchDirectHost();
    const b = await launchDirectHost();
    try {
      await pair(a, b);
      if (skipReason) return t.skip(skipReason);
      const kept = bigFile(a.home, 'kept.bin', MIB + 3);
      const left = bigFile(a.home, 'left.bin', MIB + 5);
      await chooseByDialog(a, [kept, left]);
      const saved = await downloadMatches(b, kept);
      await waitAction(b, 'received', 'left.bin', ' Download');
      assert.equal(stagedRuns(b.home).flatMap((r) => r.files).length, 1);
      await b.evaluate("document.getElementById('end-session-btn').click(); true");
      await waitFor(() => stagedRuns(b.home).flatMap((r) => r.files).length === 0, { what: 'the unsaved file removed' });
      assert.equal(sha256(saved), sha256(kept));
    } finally {
      await a.close();
      await b.close();
    }
  });

  test('removed when the window closes, and what a killed run left goes at the next start', async (t) => {
    const a = await launchDirectHost({ env: PACED });
    let b = await launchDirectHost();
    await pair(a, b);
    if (skipReason) {
      await a.close();
      await b.close();
      return t.skip(skipReason);
    }
    const name = 'killed.bin';
    await chooseByDialog(a, [bigFor(t, a.home, name, BIG)]);
    await waitProgress(b, 'received', name, 5);
    b.child.kill('SIGKILL');
    await b.exited;
    // The sender's notice counts the direct transfer the end of the session cut off.
    await a.waitFor("!document.getElementById('session-ended-notice').classList.contains('hidden')"
      + " && document.getElementById('session-ended-text').textContent.endsWith(' 1 transfer was interrupted.')", { timeout: 60000 });
    const left = stagedRuns(b.home);
    assert.equal(left.length, 1);
    assert.equal(left[0].files.length, 1);
    // Ending by SIGTERM as a logout does; the window may take a few seconds to wind down.
    a.cdp.close();
    a.child.kill('SIGTERM');
    assert.deepEqual(await a.exited, { code: 0, signal: null });
    assert.deepEqual(stagedRuns(a.home), []);
    b = await launchHost({ home: b.home });
    try {
      await waitFor(() => !stagedRuns(b.home).some((r) => r.run === left[0].run), { what: 'the dead run\'s folder removed' });
    } finally {
      await b.close();
    }
  });
});
