// Folders between two real host windows: dropped on the window (the DevTools protocol's drag
// events, the way the desktop's drop reaches the webview) and chosen with Send Folder (the
// host's folder chooser). One item each side; Download writes the same tree into Downloads,
// names cleaned, links left out, nothing outside the folder. A peer that takes no folders gets
// the files one by one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { dragFromOutside, hostBinary, launchHost, pairHosts, useSignaling, waitFor } from '../lib/host.mjs';
import { choiceList, item } from '../lib/direct.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const js = (value) => JSON.stringify(value);
const WAIT = { timeout: Number(process.env.FOLDER_WAIT || 120000) };
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Every entry under `root`: [path, "dir" | "link" | sha256 of the file], sorted.
function tree(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const name of fs.readdirSync(dir)) {
      const full = path.join(dir, name);
      const relPath = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(full);
      if (st.isSymbolicLink()) out.push([relPath, 'link']);
      else if (st.isDirectory()) {
        out.push([relPath, 'dir']);
        walk(full, relPath);
      } else out.push([relPath, sha(fs.readFileSync(full))]);
    }
  };
  walk(root, '');
  return out.sort((x, y) => (x[0] < y[0] ? -1 : 1));
}

// Drops `paths` on the middle of the window.
async function drop(host, paths) {
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await host.cdp.send('Input.dispatchDragEvent', { type, x: 450, y: 420, data });
  }
}

// No folder/1 in what this page announces: it stands in for a page before folders.
const NO_FOLDERS = `(() => {
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('"transfer_protocols"')) {
      const message = JSON.parse(data);
      message.protocols = message.protocols.filter((p) => p !== 'folder/1');
      data = JSON.stringify(message);
    }
    return send.call(this, data);
  };
  return true;
})()`;

const DIRECT_RECEIVED = 'Received straight from the other device onto this one';
const receivedCount = "document.querySelectorAll('#chat-history .file-message.received').length";

let signal = null;
let skipReason = skip;

// One server of this file's own, on a port the system chose, for every window it starts.
before(async () => {
  if (skipReason) return;
  signal = await startSignal('public');
  useSignaling(signal.url);
});
const hosts = [];

async function startPair({ setupB, chooser = false } = {}) {
  const list = chooser ? choiceList() : null;
  const a = await launchHost(list ? { env: { DROPWAVE_TEST_FILE_CHOICE: list } } : {});
  const b = await launchHost();
  hosts.push(a, b);
  a.choiceList = list;
  if (setupB) await b.evaluate(setupB);
  if (!skipReason) await pairHosts(a, b);
  return [a, b];
}

async function closeAll() {
  for (const host of hosts.splice(0)) await host.close();
}

after(async () => {
  await closeAll();
  await signal?.close();
});

// Presses Download on the received folder and gives back the folder it was saved to.
async function downloadFolder(host, name) {
  await host.waitFor(`(${item('received', name)})?.querySelector('.download-btn:not([disabled])') != null`, WAIT);
  await host.evaluate(`(${item('received', name)}).querySelector('.download-btn').click(); true`);
  await host.waitFor(`(${item('received', name)}).querySelector('.file-saved-to')?.textContent.startsWith('Saved to ')`,
    WAIT);
  return host.evaluate(`(${item('received', name)}).querySelector('.file-saved-to').dataset.path`);
}

describe('folders between two host windows', { skip }, () => {
  after(closeAll);

  test('a dropped folder arrives as one item and is saved as the same tree, cleaned, links left out', async (t) => {
    const [a, b] = await startPair();
    if (skipReason) return t.skip(skipReason);
    const outside = path.join(a.home, 'outside.txt');
    fs.writeFileSync(outside, 'not part of the folder');
    const root = path.join(a.home, 'Trip');
    const files = {
      'a.txt': crypto.randomBytes(1500),
      'sub/deep/b.bin': crypto.randomBytes(3 * 1024 * 1024 + 7),
      'sub/empty.txt': Buffer.alloc(0),
      'r\u200fl.txt': Buffer.from('a bidi mark in the name'),
      '..sneaky.txt': Buffer.from('leading dots'),
    };
    for (const [rel, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), bytes);
    }
    fs.mkdirSync(path.join(root, 'empty-folder'));
    fs.symlinkSync(outside, path.join(root, 'link-to-outside.txt'));
    fs.mkdirSync(path.join(a.home, 'outside-folder'));
    fs.writeFileSync(path.join(a.home, 'outside-folder', 'secret.txt'), 'not part of the folder either');
    fs.symlinkSync(path.join(a.home, 'outside-folder'), path.join(root, 'link-to-folder'));

    await drop(a, [root]);
    await b.waitFor(`${receivedCount} === 1 && (${item('received', 'Trip')}) != null`, WAIT);
    const size = await b.evaluate(`(${item('received', 'Trip')}).querySelector('.file-size').textContent`);
    // The sender's word until the folder is written; then what its stream held.
    assert.match(size, /^Folder \u00b7 5 files \(as sent\) \u00b7 /);
    const saved = await downloadFolder(b, 'Trip');
    assert.match(await b.evaluate(`(${item('received', 'Trip')}).querySelector('.file-size').textContent`),
      /^Folder \u00b7 5 files \u00b7 /);
    assert.equal(saved, path.join(b.home, 'Downloads', 'Trip'));
    assert.deepEqual(fs.readdirSync(path.join(b.home, 'Downloads')), ['Trip'], 'nothing outside the folder');
    const want = [
      ['a.txt', sha(files['a.txt'])], ['empty-folder', 'dir'], ['rl.txt', sha(files['r\u200fl.txt'])],
      ['sneaky.txt', sha(files['..sneaky.txt'])], ['sub', 'dir'], ['sub/deep', 'dir'],
      ['sub/deep/b.bin', sha(files['sub/deep/b.bin'])], ['sub/empty.txt', sha(Buffer.alloc(0))],
    ];
    assert.deepEqual(tree(saved), want);
    await a.waitFor(`(${item('sent', 'Trip')})?.querySelector('.action-area').textContent === ' Saved'`, WAIT);
    await closeAll();
  });

  test('10,000 small files by Send Folder: one item, the page answering throughout, every byte saved', async (t) => {
    const [a, b] = await startPair({ chooser: true });
    if (skipReason) return t.skip(skipReason);
    const root = path.join(a.home, 'Many');
    const content = (i) => Buffer.from(`file ${i} `.repeat(1 + (i % 37)));
    for (let dir = 0; dir < 100; dir += 1) {
      fs.mkdirSync(path.join(root, `d${dir}`), { recursive: true });
      for (let i = 0; i < 100; i += 1) fs.writeFileSync(path.join(root, `d${dir}`, `f${i}.txt`), content(dir * 100 + i));
    }
    fs.writeFileSync(a.choiceList, root);
    await a.cdp.send('Runtime.evaluate', {
      expression: "document.getElementById('select-folder-btn').click(); true", userGesture: true,
    });
    // Both pages answer while the folder is read, sent and stored.
    let answers = 0;
    await waitFor(async () => {
      const [ready] = await Promise.all([
        b.evaluate(`(${item('received', 'Many')})?.querySelector('.download-btn:not([disabled])') != null`),
        a.evaluate('1'),
      ]);
      answers += 1;
      return ready;
    }, { ...WAIT, interval: 50, what: 'the folder to arrive' });
    assert.ok(answers > 1);
    assert.equal(await b.evaluate(receivedCount), 1);
    assert.equal(await a.evaluate("document.querySelectorAll('#chat-history .file-message.sent').length"), 1);
    const saved = await downloadFolder(b, 'Many');
    const got = tree(saved);
    assert.equal(got.filter(([, kind]) => kind !== 'dir').length, 10000);
    assert.deepEqual(got, tree(root));
  });

  test('a file and a folder dragged from another program onto the window go by the direct path', async (t) => {
    const [a, b] = await startPair();
    if (skipReason) return t.skip(skipReason);
    const file = path.join(a.home, 'loose.bin');
    fs.writeFileSync(file, crypto.randomBytes(3 * 1024 * 1024));
    const root = path.join(a.home, 'Dragged');
    fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
    fs.writeFileSync(path.join(root, 'sub', 'x.txt'), 'x');
    fs.symlinkSync(file, path.join(root, 'link.bin'));
    // Past the rendezvous: the direct path is up.
    await a.waitFor("window.dropwaveHost.invoke('direct_stats', {}).then((s) => s !== null && s.connections > 0)");
    assert.equal(await dragFromOutside(a, b, [file, root]), 'dropped: copy');
    await b.waitFor(`${receivedCount} === 2`, WAIT);
    const titles = await b.evaluate(
      "Array.from(document.querySelectorAll('#chat-history .file-message.received')).map((e) => [e.querySelector('.file-name').textContent, e.title])");
    assert.deepEqual(titles.sort(), [['Dragged', DIRECT_RECEIVED], ['loose.bin', DIRECT_RECEIVED]]);
    const saved = await downloadFolder(b, 'Dragged');
    assert.deepEqual(tree(saved), [['sub', 'dir'], ['sub/x.txt', sha(Buffer.from('x'))]]);
  });

  test('a peer that takes no folders gets the files one by one; links in the folder are left out', async (t) => {
    const [a, b] = await startPair({ setupB: NO_FOLDERS, chooser: true });
    if (skipReason) return t.skip(skipReason);
    const root = path.join(a.home, 'Old');
    fs.mkdirSync(path.join(root, 'inner'), { recursive: true });
    fs.writeFileSync(path.join(root, 'one.txt'), 'one');
    fs.writeFileSync(path.join(root, 'inner', 'two.txt'), 'two');
    fs.writeFileSync(path.join(a.home, 'secret.txt'), 'outside');
    fs.symlinkSync(path.join(a.home, 'secret.txt'), path.join(root, 'link.txt'));
    fs.symlinkSync('/etc', path.join(root, 'etc'));
    // Send Folder: the host's chooser walks the folder and hands the page its files.
    fs.writeFileSync(a.choiceList, root);
    await a.cdp.send('Runtime.evaluate', {
      expression: "document.getElementById('select-folder-btn').click(); true", userGesture: true,
    });
    await b.waitFor(`${receivedCount} === 2`, WAIT);
    const names = await b.evaluate(
      "Array.from(document.querySelectorAll('#chat-history .file-message.received .file-name')).map((e) => e.textContent).sort()");
    assert.deepEqual(names, ['one.txt', 'two.txt']);
  });
});
