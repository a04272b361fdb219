// File transfer between two real host windows under the current DISPLAY, driven through the
// DevTools protocol: the fast protocol between two of ours (several files both ways, cancel
// from either side, a damaged file, the link dropping), and the acknowledged protocol with a
// stand-in peer that never announces it speaks anything else.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { ACKNOWLEDGED_ONLY_PEER, chooseFiles, hostBinary, launchHost, pairHosts, useSignaling, waitFor } from '../lib/host.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const js = (value) => JSON.stringify(value);
const MIB = 1024 * 1024;
const WAIT = { timeout: 60000 };

const item = (dir, name) => `Array.from(document.querySelectorAll('#chat-history .file-message.${dir}'))`
  + `.filter((i) => i.querySelector('.file-name').textContent === ${js(name)}).pop()`;

function itemState(host, dir, name) {
  return host.evaluate(`(() => {
    const i = ${item(dir, name)};
    if (!i) return null;
    return {
      id: i.id,
      action: i.querySelector('.action-area').textContent,
      progress: i.querySelector('.file-progress').value,
      stats: i.querySelector('.file-transfer-stats').textContent,
      failed: i.classList.contains('failed'),
      cancelled: i.classList.contains('cancelled'),
      download: !!i.querySelector('.download-btn:not([disabled])'),
    };
  })()`);
}

const waitAction = (host, dir, name, text) => host.waitFor(
  `(${item(dir, name)})?.querySelector('.action-area').textContent === ${js(text)}`, WAIT);
const waitProgress = (host, dir, name, atLeast) => host.waitFor(
  `(${item(dir, name)})?.querySelector('.file-progress').value >= ${atLeast}`, WAIT);

function writeFile(host, name, bytes) {
  const file = path.join(host.home, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// A file of `size` bytes that is cheap to make: one random MiB repeated, the tail cut.
function bigFile(host, name, size) {
  const block = crypto.randomBytes(MIB);
  const fd = fs.openSync(path.join(host.home, name), 'w');
  for (let at = 0; at < size; at += MIB) fs.writeSync(fd, block, 0, Math.min(MIB, size - at));
  fs.closeSync(fd);
  return path.join(host.home, name);
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Presses Download and checks that the saved file has the bytes of `source`.
async function downloadMatches(host, source) {
  const name = path.basename(source);
  await waitAction(host, 'received', name, ' Download');
  await host.evaluate(`(${item('received', name)}).querySelector('.download-btn').click(); true`);
  const target = path.join(host.home, 'Downloads', name);
  const want = fs.statSync(source).size;
  await waitFor(() => fs.existsSync(target) && fs.statSync(target).size === want, { ...WAIT, what: target });
  // The last write may still be under way when the size is reached.
  const hash = sha256(source);
  await waitFor(() => sha256(target) === hash, { timeout: 5000, what: `${target} with the bytes sent` });
}

// Keys of what the page has stored of received files, for one item's transfer.
async function storedParts(host, itemId) {
  return host.evaluate(`new Promise((resolve, reject) => {
    const open = indexedDB.open('dropwave-received');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const q = open.result.transaction('parts').objectStore('parts').getAllKeys();
      q.onsuccess = () => resolve(q.result.filter((k) => k[1].startsWith(${js(itemId.slice('transfer-'.length))} + '#')).length);
    };
  })`);
}

// Counts what each channel carries, by label and kind.
const WIRE_LOG = `(() => {
  window.__wire = {};
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    const entry = window.__wire[this.label] || (window.__wire[this.label] = { text: 0, binary: 0 });
    entry[typeof data === 'string' ? 'text' : 'binary'] += 1;
    return send.call(this, data);
  };
  return true;
})()`;

let signal = null;
let skipReason = skip;

// One server of this file's own, on a port the system chose, for every window it starts.
before(async () => {
  if (skipReason) return;
  signal = await startSignal('public');
  useSignaling(signal.url);
});

async function startPair(setup = {}) {
  const a = await launchHost();
  const b = await launchHost();
  for (const host of [a, b]) await host.evaluate(WIRE_LOG);
  if (setup.b) await b.evaluate(setup.b);
  if (!skipReason) await pairHosts(a, b);
  return [a, b];
}

after(async () => {
  await signal?.close();
});

describe('fast protocol between two host windows', { skip }, () => {
  let a;
  let b;

  before(async () => {
    [a, b] = await startPair();
  });

  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('three files at once in both directions arrive with identical bytes', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const sizes = [5 * MIB + 1, 2 * MIB, 10000];
    const fromA = sizes.map((n, i) => writeFile(a, `from-a-${i}.bin`, crypto.randomBytes(n)));
    const fromB = sizes.map((n, i) => writeFile(b, `from-b-${i}.bin`, crypto.randomBytes(n + 7)));
    await Promise.all([chooseFiles(a, fromA), chooseFiles(b, fromB)]);
    for (const [sender, receiver, files] of [[a, b, fromA], [b, a, fromB]]) {
      for (const file of files) {
        await downloadMatches(receiver, file);
        // Delivered, then Saved once the receiver says it saved the file.
        await waitAction(sender, 'sent', path.basename(file), ' Saved');
      }
    }
    const wire = await a.evaluate('window.__wire');
    assert.ok(wire['fast-transfer'].binary > 100, js(wire));
    assert.equal(wire.dataChannel, undefined, js(wire));
  });

  test('received programs and scripts offer only Show in folder; a document offers Open too', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const files = [
      writeFile(a, 'setup.exe', Buffer.concat([Buffer.from('MZ\x90\x00', 'latin1'), crypto.randomBytes(2000)])),
      writeFile(a, 'install.sh', Buffer.from('#!/bin/sh\necho hi\n')),
      writeFile(a, 'notes.txt', Buffer.from('plain notes\n')),
    ];
    await chooseFiles(a, files);
    for (const file of files) await downloadMatches(b, file);
    const buttons = (name) => `Array.from((${item('received', name)}).querySelectorAll('.file-saved button'), (e) => e.textContent)`;
    for (const [name, want] of [['setup.exe', [' Show in folder']], ['install.sh', [' Show in folder']],
      ['notes.txt', [' Open', ' Show in folder']]]) {
      await b.waitFor(`(${item('received', name)})?.dataset.saved === 'true'`, WAIT);
      assert.deepEqual(await b.evaluate(buttons(name)), want, name);
    }
    // Nor does the host take it on the page's word.
    const exe = path.join(b.home, 'Downloads', 'setup.exe');
    assert.equal(await b.evaluate(`window.dropwaveHost.invoke('open_download', { path: ${js(exe)} }).catch((e) => e)`),
      `the file \`${exe}\` is not a document or media file; open it from its folder`);
  });

  test('cancel mid-file from the sending side, then from the receiving side; the next file is intact', async (t) => {
    if (skipReason) return t.skip(skipReason);
    for (const [who, name] of [['sender', 'cancel-by-sender.bin'], ['receiver', 'cancel-by-receiver.bin']]) {
      await chooseFiles(a, [bigFile(a, name, 400 * MIB)]);
      await waitProgress(b, 'received', name, 1);
      // Percentage, speed and time left while it moves.
      await b.waitFor(`/^[0-9]+% \u00b7 [0-9.]+ MB\\/s \u00b7 .*left$/.test((${item('received', name)}).querySelector('.file-transfer-stats').textContent)`);
      if (who === 'sender') {
        await a.evaluate(`(${item('sent', name)}).querySelector('.cancel-btn').click(); true`);
      } else {
        await b.evaluate(`(${item('received', name)}).querySelector('.cancel-btn').click(); true`);
      }
      // Each side says who cancelled; the sender, which still has the file, may send it again.
      await waitAction(a, 'sent', name, who === 'sender' ? ' You cancelled Retry' : ' Cancelled by the other person Retry');
      await waitAction(b, 'received', name, who === 'sender' ? ' Cancelled by the other person' : ' You cancelled');
      const got = await itemState(b, 'received', name);
      assert.equal(got.cancelled, true);
      await waitFor(async () => (await storedParts(b, got.id)) === 0, { what: 'partial data deleted' });

      const next = writeFile(a, `after-${name}`, crypto.randomBytes(3 * MIB + 3));
      await chooseFiles(a, [next]);
      await downloadMatches(b, next);
    }
  });

  test('one byte altered on the way: the file is discarded as damaged', async (t) => {
    if (skipReason) return t.skip(skipReason);
    await a.evaluate(`(() => {
      const send = RTCDataChannel.prototype.send;
      let frames = 0;
      RTCDataChannel.prototype.send = function (data) {
        if (this.label === 'fast-transfer' && typeof data !== 'string' && (frames += 1) === 10) {
          const copy = new Uint8Array(data.slice(0));
          copy[copy.length - 1] ^= 0x40;
          data = copy.buffer;
        }
        return send.call(this, data);
      };
      return true;
    })()`);
    const name = 'damaged.bin';
    await chooseFiles(a, [writeFile(a, name, crypto.randomBytes(2 * MIB))]);
    await waitAction(b, 'received', name, ' The received file was damaged and has been discarded.');
    const got = await itemState(b, 'received', name);
    assert.equal(got.failed, true);
    assert.equal(got.download, false);
    assert.equal(await storedParts(b, got.id), 0);
    assert.equal((await itemState(a, 'sent', name)).failed, true);
    assert.equal(fs.existsSync(path.join(b.home, 'Downloads', name)), false);
  });

  test('the sending window closing mid-file: partial data deleted, the item says why', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const name = 'interrupted.bin';
    await chooseFiles(a, [bigFile(a, name, 400 * MIB)]);
    await waitProgress(b, 'received', name, 1);
    await a.close();
    a = null;
    await waitAction(b, 'received', name, ' The connection was lost.');
    const got = await itemState(b, 'received', name);
    assert.equal(got.failed, true);
    await waitFor(async () => (await storedParts(b, got.id)) === 0, { what: 'partial data deleted' });
    await b.waitFor("document.getElementById('status-message').textContent === 'Ready. Create or join a session.'", WAIT);
  });
});

describe('saved files', { skip }, () => {
  test('a saved file keeps its stored parts while the session lives, and loses them when it ends', async (t) => {
    const [a, b] = await startPair();
    try {
      if (skipReason) return t.skip(skipReason);
      // A document, which Open is offered for.
      const saved = writeFile(a, 'saved.txt', Buffer.alloc(5 * MIB + 1, 'a line of text\n'));
      const unsaved = writeFile(a, 'unsaved.bin', crypto.randomBytes(MIB));
      await chooseFiles(a, [saved, unsaved]);
      await downloadMatches(b, saved);
      await waitAction(b, 'received', 'unsaved.bin', ' Download');
      const savedId = (await itemState(b, 'received', 'saved.txt')).id;
      const unsavedId = (await itemState(b, 'received', 'unsaved.bin')).id;
      await b.waitFor(`!!(${item('received', 'saved.txt')}).querySelector('.file-saved-to')`, WAIT);
      assert.ok((await storedParts(b, savedId)) > 0);
      await a.evaluate("document.getElementById('end-session-btn').click(); true");
      await waitFor(async () => (await storedParts(b, savedId)) === 0, { ...WAIT, what: 'the saved file\'s parts deleted' });
      assert.ok((await storedParts(b, unsavedId)) > 0);
      const got = await itemState(b, 'received', 'saved.txt');
      assert.equal(got.download, false);
      assert.match(got.action + await b.evaluate(`(${item('received', 'saved.txt')}).querySelector('.file-saved').textContent`),
        /Saved to .*Open.*Show in folder/);
      assert.equal((await itemState(b, 'received', 'unsaved.bin')).download, true);
    } finally {
      await a.close();
      await b.close();
    }
  });
});

describe('acknowledged protocol with a peer that never announces', { skip }, () => {
  let a;
  let b;

  before(async () => {
    [a, b] = await startPair({ b: ACKNOWLEDGED_ONLY_PEER });
  });

  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('files go both ways on the acknowledged channel, intact', async (t) => {
    if (skipReason) return t.skip(skipReason);
    const fromA = writeFile(a, 'to-seed.bin', crypto.randomBytes(MIB + 5));
    const fromB = writeFile(b, 'from-seed.bin', crypto.randomBytes(300001));
    await Promise.all([chooseFiles(a, [fromA]), chooseFiles(b, [fromB])]);
    await downloadMatches(b, fromA);
    await downloadMatches(a, fromB);
    await waitAction(a, 'sent', 'to-seed.bin', ' Saved');
    const wire = await a.evaluate('window.__wire');
    assert.equal(wire['fast-transfer'], undefined, js(wire));
    assert.ok(wire.dataChannel.binary >= 5, js(wire));
    assert.ok((await b.evaluate('window.__wire')).controlChannel.text > 0);
  });
});

describe('received-file store', { skip }, () => {
  test('what a run left stored is removed when the page starts again', async () => {
    const first = await launchHost();
    // A part under the page's own run, which holds its Web Lock (the window has them).
    const put = `new Promise((resolve, reject) => {
      const open = indexedDB.open('dropwave-received');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const tx = open.result.transaction(['runs', 'parts'], 'readwrite');
        const runs = tx.objectStore('runs').getAll();
        const keys = tx.objectStore('runs').getAllKeys();
        keys.onsuccess = () => {
          if (keys.result.length !== 1 || runs.result[0].locked !== true) {
            reject(new Error('not one locked run: ' + JSON.stringify(runs.result)));
            return;
          }
          tx.objectStore('parts').put(new Blob(['left behind']), [keys.result[0], 'file-1#1', 0]);
        };
        tx.oncomplete = () => { open.result.close(); resolve(true); };
      };
    })`;
    // -1 until the page has made its store (opening it first here would make it without one).
    const count = `indexedDB.databases().then((dbs) => !dbs.some((d) => d.name === 'dropwave-received') ? -1
      : new Promise((resolve) => {
        const open = indexedDB.open('dropwave-received');
        open.onsuccess = () => {
          const q = open.result.transaction('parts').objectStore('parts').count();
          q.onsuccess = () => { open.result.close(); resolve(q.result); };
        };
      }))`;
    // The page lists its run as it starts; wait for that before leaving something.
    await first.waitFor(`${count}.then((n) => n === 0)`);
    await first.waitFor(`new Promise((resolve) => {
      const open = indexedDB.open('dropwave-received');
      open.onsuccess = () => {
        const q = open.result.transaction('runs').objectStore('runs').count();
        q.onsuccess = () => { open.result.close(); resolve(q.result === 1); };
      };
    })`);
    await first.evaluate(put);
    assert.equal(await first.evaluate(count), 1);
    first.child.kill('SIGKILL');
    await first.exited;
    const second = await launchHost({ home: first.home });
    try {
      await second.waitFor(`${count}.then((n) => n === 0)`, { timeout: 20000 });
    } finally {
      await second.close();
    }
  });
});
