// Saving through the pickers in Chromium, against the page a real dropwave-signal serves: two
// pages in a session, files and folders sent from one and saved in the other by its Download
// button. The pickers are stood in for by handles of the origin's private file system, so the
// browser's own writable streams write the bytes; the page reads them back from there.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor, sleep } from '../lib/host.mjs';
import { launchBrowser, repo, signalBinary, startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(signalBinary) ? false : `signaling server missing: ${signalBinary}`;
const zipCheck = path.join(repo, 'tests', 'page', 'zip_check.py');
const WAIT = 90000;
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const js = (value) => JSON.stringify(value);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-pickers-'));
process.once('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// In the page before its scripts: both pickers answer with folders of the private file
// system. `__pickers.plan`: `cancel` closes the picker; `failAfterWrites` makes the folder
// picker's handles reject every write after that many (the disk full); `readOnly` makes them
// refuse to make anything, as Chromium does in a folder it may not write.
function standInPickers() {
  const calls = [];
  const plan = { cancel: false, failAfterWrites: null, readOnly: false };
  window.__pickers = { calls, plan };
  const place = async (name) => (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true });
  const asked = (kind, options) => {
    calls.push({ kind, options: JSON.parse(JSON.stringify(options || {})), active: navigator.userActivation.isActive });
    if (plan.cancel) throw new DOMException('The user aborted a request.', 'AbortError');
  };
  let writes = 0;
  const failing = (limit) => {
    const file = (real) => ({
      kind: 'file',
      name: real.name,
      createWritable: async (...args) => {
        const writable = await real.createWritable(...args);
        return {
          write: async (chunk) => {
            writes += 1;
            if (writes > limit) throw new DOMException('The disk is full.', 'QuotaExceededError');
            return writable.write(chunk);
          },
          close: () => writable.close(),
          abort: (reason) => writable.abort(reason),
        };
      },
    });
    const refuse = (options) => {
      if (plan.readOnly && options?.create) {
        throw new DOMException('An operation that depends on state cached in an interface object was made but the '
          + 'state had changed since it was read from disk.', 'InvalidStateError');
      }
    };
    const folder = (real) => ({
      kind: 'directory',
      name: real.name,
      getDirectoryHandle: async (name, options) => {
        refuse(options);
        return folder(await real.getDirectoryHandle(name, options));
      },
      getFileHandle: async (name, options) => {
        refuse(options);
        return file(await real.getFileHandle(name, options));
      },
      removeEntry: (name, options) => real.removeEntry(name, options),
    });
    return folder;
  };
  window.showSaveFilePicker = async (options) => {
    asked('file', options);
    return (await place('files')).getFileHandle(options.suggestedName, { create: true });
  };
  window.showDirectoryPicker = async (options) => {
    asked('directory', options);
    const real = await place('folders');
    if (plan.failAfterWrites === null && !plan.readOnly) return real;
    writes = 0;
    return failing(plan.failAfterWrites ?? Infinity)(real);
  };
}

// Everything in the page's private file system: folders as 'dir', files by their SHA-256.
function privateTree() {
  return (async () => {
    const out = {};
    const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
    const walk = async (dir, prefix) => {
      for await (const [name, handle] of dir.entries()) {
        if (handle.kind === 'directory') {
          out[`${prefix}${name}/`] = 'dir';
          await walk(handle, `${prefix}${name}/`);
        } else {
          const file = await handle.getFile();
          out[`${prefix}${name}`] = hex(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
        }
      }
    };
    await walk(await navigator.storage.getDirectory(), '');
    return out;
  })();
}

const statusIs = (text) => `document.getElementById('status-message').textContent === ${js(text)}`;
// The newest received item of that name.
const item = (name) => `Array.from(document.querySelectorAll('#chat-history .file-message.received'))`
  + `.filter((i) => i.querySelector('.file-name').textContent === ${js(name)}).pop()`;
const downloadReady = (name) => `(${item(name)})?.querySelector('.download-btn:not([disabled])') != null`;
const savedText = (name) => `((${item(name)})?.querySelector('.file-saved-to')?.textContent ?? null)`;
const failedText = (name) => `((${item(name)})?.querySelector('.file-status-text.failed')?.textContent ?? null)`;

let signal;
let browser;
let sender;
let receiver;

function end(page) {
  return {
    page,
    evaluate: (expr) => page.evaluate(expr),
    // Polled from here: the page's policy allows no string to be evaluated inside it.
    // A wait that ends unmet says what the newest items show.
    waitFor: (expr, timeout = WAIT) => waitFor(() => page.evaluate(expr), { timeout, interval: 100, what: expr })
      .catch(async (e) => {
        const shown = await page.evaluate(`Array.from(document.querySelectorAll('#chat-history .file-message.received'))
          .slice(-2).map((i) => i.textContent.replace(/\\s+/g, ' ')).join(' | ')`).catch(() => '(page gone)');
        throw new Error(`${e.message}; the newest items: ${shown}`);
      }),
  };
}

async function openEnd(url) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.warnings = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => m.type() === 'warning' && page.warnings.push(m.text()));
  await page.addInitScript(standInPickers);
  await page.goto(url);
  return end(page);
}

before(async () => {
  if (skip) return;
  signal = await startSignal('public');
  browser = await launchBrowser();
  receiver = await openEnd(signal.url);
  await receiver.waitFor(statusIs('Ready. Create or join a session.'));
  await receiver.evaluate("document.getElementById('create-session-btn').click(); true");
  await receiver.waitFor(statusIs('Code created...'));
  const code = await receiver.evaluate("document.getElementById('session-code-text').textContent");
  sender = await openEnd(`${signal.url}/#${code}`);
  await Promise.all([receiver, sender].map((e) => e.waitFor(statusIs('Session active.'))));
});

after(async () => {
  await browser?.close();
  await signal?.close();
});

const picks = () => receiver.evaluate('window.__pickers.calls.length');

// Presses the newest item's Download as a person does; answers once the picker was asked.
async function pressDownload(name) {
  await receiver.waitFor(downloadReady(name));
  const asked = await picks();
  const button = (await receiver.page.evaluateHandle(`(${item(name)}).querySelector('.download-btn')`)).asElement();
  await button.click();
  await waitFor(async () => (await picks()) > asked, { timeout: WAIT, what: `a picker for ${name}` });
  return receiver.evaluate(`window.__pickers.calls[${asked}]`);
}

const received = () => receiver.evaluate("document.querySelectorAll('#chat-history .file-message.received').length");

// Runs `send` and answers once its `count` items showed up in the receiver.
async function arrive(count, send) {
  const before = await received();
  await send();
  await waitFor(async () => (await received()) >= before + count, { timeout: WAIT, what: `${count} new items` });
}

async function sendFiles(files) {
  const dir = fs.mkdtempSync(path.join(scratch, 'files-'));
  const chosen = [];
  for (const [name, bytes] of Object.entries(files)) {
    chosen.push(path.join(dir, name));
    fs.writeFileSync(chosen[chosen.length - 1], bytes);
  }
  await arrive(chosen.length, () => sender.page.setInputFiles('#file-input', chosen));
}

// A folder with nested folders, UTF-8 names, names the rules change, and names that become
// the same; the input lists files only.
const folderFiles = {
  'a.txt': crypto.randomBytes(1500),
  'sub/deep/b.bin': crypto.randomBytes(2 * 1024 * 1024 + 7),
  'sub/empty.txt': Buffer.alloc(0),
  '\u00dcn\u00efc\u00f6de/z\u00e9\u4e2d\ud83d\ude00.txt': Buffer.from('utf-8'),
  'con.txt': Buffer.from('a device name'),
  '.hidden': Buffer.from('no leading dot'),
  'what?.txt': Buffer.from('first of two'),
  'what.txt': Buffer.from('second of two'),
};

function sendFolder() {
  const root = path.join(fs.mkdtempSync(path.join(scratch, 'tree-')), 'Trip');
  for (const [rel, bytes] of Object.entries(folderFiles)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), bytes);
  }
  return arrive(1, () => sender.page.setInputFiles('#folder-input', root));
}

// What the saved folder `top` holds; the two names that meet may come in either order.
function expectedFolder(top) {
  const h = (rel) => sha(folderFiles[rel]);
  const tree = {
    [`${top}/`]: 'dir', [`${top}/a.txt`]: h('a.txt'), [`${top}/sub/`]: 'dir', [`${top}/sub/deep/`]: 'dir',
    [`${top}/sub/deep/b.bin`]: h('sub/deep/b.bin'), [`${top}/sub/empty.txt`]: h('sub/empty.txt'),
    [`${top}/\u00dcn\u00efc\u00f6de/`]: 'dir',
    [`${top}/\u00dcn\u00efc\u00f6de/z\u00e9\u4e2d\ud83d\ude00.txt`]: h('\u00dcn\u00efc\u00f6de/z\u00e9\u4e2d\ud83d\ude00.txt'),
    [`${top}/_con.txt`]: h('con.txt'), [`${top}/hidden`]: h('.hidden'),
  };
  return { tree, clash: [`${top}/what.txt`, `${top}/what (1).txt`], clashed: [h('what?.txt'), h('what.txt')] };
}

function assertFolder(got, top) {
  const { tree, clash, clashed } = expectedFolder(top);
  const rest = { ...got };
  assert.deepEqual(clash.map((n) => rest[n]).sort(), clashed.slice().sort(), 'both names that met are kept');
  for (const n of clash) delete rest[n];
  assert.deepEqual(rest, tree);
}

// The saved folders only, under `folders/` of the private file system.
async function savedFolders() {
  const all = await receiver.page.evaluate(privateTree);
  return Object.fromEntries(Object.entries(all).filter(([n]) => n.startsWith('folders/') && n !== 'folders/')
    .map(([n, v]) => [n.slice('folders/'.length), v]));
}

describe('saving through the pickers', { skip }, () => {
  test('files through the save picker, a few MiB and empty: written as received, from the click', async () => {
    const files = { 'photo.bin': crypto.randomBytes(5 * 1024 * 1024 + 3), 'empty.txt': Buffer.alloc(0) };
    for (const [name, bytes] of Object.entries(files)) {
      await sendFiles({ [name]: bytes });
      const call = await pressDownload(name);
      assert.deepEqual(call, { kind: 'file', options: { suggestedName: name }, active: true });
      await receiver.waitFor(`${savedText(name)} === ${js(`Saved as ${name}`)}`);
      // Its stored parts stay while the session lasts: Download saves it again.
      assert.equal(await receiver.evaluate(downloadReady(name)), true);
      assert.equal((await receiver.page.evaluate(privateTree))[`files/${name}`], sha(bytes));
    }
    assert.deepEqual(Object.keys(await receiver.page.evaluate(privateTree)).sort(),
      ['files/', 'files/empty.txt', 'files/photo.bin']);
  });

  test('closing a picker saves nothing and says nothing: Download and Save all stay', async () => {
    const files = { 'one.txt': Buffer.from('one'), 'two.txt': Buffer.from('two') };
    // A batch of their own: past the gap that joins arrivals.
    await sleep(1500);
    await sendFiles(files);
    await receiver.waitFor(downloadReady('two.txt'));
    await receiver.evaluate('window.__pickers.plan.cancel = true');
    try {
      assert.equal((await pressDownload('one.txt')).kind, 'file');
      await sleep(500);
    } finally {
      await receiver.evaluate('window.__pickers.plan.cancel = false');
    }
    assert.equal(await receiver.evaluate(savedText('one.txt')), null);
    assert.equal(await receiver.evaluate(failedText('one.txt')), null);
    assert.equal(await receiver.evaluate(`(${item('one.txt')}).querySelector('.download-btn:not([disabled])').textContent.trim()`), 'Download');
    // The other one saved, Save all still offers the one whose picker was closed, and saves it.
    await pressDownload('two.txt');
    await receiver.waitFor(`${savedText('two.txt')} === 'Saved as two.txt'`);
    assert.equal(await receiver.evaluate("Array.from(document.querySelectorAll('.file-batch-text')).pop().textContent"),
      '2 files from the other device \u00b7 1 saved');
    const saveAll = "Array.from(document.querySelectorAll('.file-batch .save-all-btn')).pop()";
    await receiver.waitFor(`!${saveAll}.classList.contains('hidden')`, 5000);
    const asked = await picks();
    await (await receiver.page.evaluateHandle(saveAll)).asElement().click();
    await receiver.waitFor(`${savedText('one.txt')} === 'Saved as one.txt'`);
    assert.equal(await picks(), asked + 1);
    const tree = await receiver.page.evaluate(privateTree);
    assert.deepEqual([tree['files/one.txt'], tree['files/two.txt']], [sha(files['one.txt']), sha(files['two.txt'])]);
    await receiver.waitFor(`${saveAll}.classList.contains('hidden')`, 5000);
  });

  test('a folder through the folder picker: a new folder beside the one there, names by the rules, bytes as sent', async () => {
    // A folder of that name is there already.
    await receiver.page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const folders = await root.getDirectoryHandle('folders', { create: true });
      await folders.getDirectoryHandle('Trip', { create: true });
    });
    await sendFolder();
    const call = await pressDownload('Trip');
    assert.deepEqual(call, { kind: 'directory', options: { mode: 'readwrite' }, active: true });
    await receiver.waitFor(`${savedText('Trip')} === 'Saved as the folder Trip (1)'`);
    const got = await savedFolders();
    assert.equal(got['Trip/'], 'dir');
    delete got['Trip/'];
    assertFolder(got, 'Trip (1)');
    assert.match(await receiver.evaluate(`(${item('Trip')}).querySelector('.file-size').textContent`), /\b8 files\b/);
  });

  test('a folder whose writing fails part way goes again, and the item says why', async () => {
    const before = await savedFolders();
    await sendFolder();
    await receiver.evaluate('window.__pickers.plan.failAfterWrites = 2');
    try {
      await pressDownload('Trip');
      await receiver.waitFor(`${failedText('Trip')} !== null`);
    } finally {
      await receiver.evaluate('window.__pickers.plan.failAfterWrites = null');
    }
    assert.match(await receiver.evaluate(failedText('Trip')),
      /^ Save failed: Cannot save Trip \(2\)\/.+: there is not enough free space on the disk$/);
    assert.deepEqual(await savedFolders(), before);
    assert.equal(await receiver.evaluate(savedText('Trip')), null);
    // Download is still there to try again, and then it is written whole.
    await pressDownload('Trip');
    await receiver.waitFor(`${savedText('Trip')} === 'Saved as the folder Trip (2)'`);
    assert.equal(await receiver.evaluate(failedText('Trip')), null);
    const got = await savedFolders();
    assertFolder(Object.fromEntries(Object.entries(got).filter(([n]) => n.startsWith('Trip (2)/'))), 'Trip (2)');
  });

  const saveAll = "Array.from(document.querySelectorAll('.file-batch .save-all-btn')).pop()";
  const batchText = "Array.from(document.querySelectorAll('.file-batch-text')).pop().textContent";

  // Sends `files` as a batch of their own and presses its Save all; answers the pickers asked.
  async function saveAllOf(files) {
    await sleep(1500);
    await sendFiles(files);
    for (const name of Object.keys(files)) await receiver.waitFor(downloadReady(name));
    const asked = await picks();
    await (await receiver.page.evaluateHandle(saveAll)).asElement().click();
    await waitFor(async () => (await picks()) > asked, { timeout: WAIT, what: 'a picker for Save all' });
    await sleep(300);
    return receiver.evaluate(`window.__pickers.calls.slice(${asked})`);
  }

  test('Save all of several asks once, for a folder, and writes each into it by the name rules', async () => {
    await receiver.page.evaluate(async () => {
      const folders = await (await navigator.storage.getDirectory()).getDirectoryHandle('folders', { create: true });
      const writable = await (await folders.getFileHandle('one.txt', { create: true })).createWritable();
      await writable.write('there before');
      await writable.close();
    });
    const files = { 'one.txt': crypto.randomBytes(3 * 1024 * 1024), 'what?.txt': Buffer.from('renamed'), 'empty.txt': Buffer.alloc(0) };
    const saved = { 'one.txt': 'one (1).txt', 'what?.txt': 'what.txt', 'empty.txt': 'empty.txt' };
    const calls = await saveAllOf(files);
    assert.deepEqual(calls, [{ kind: 'directory', options: { mode: 'readwrite' }, active: true }]);
    for (const [name, as] of Object.entries(saved)) {
      await receiver.waitFor(`${savedText(name)} === ${js(`Saved as ${as} in folders`)}`);
    }
    assert.equal(await receiver.evaluate(batchText), '3 files from the other device \u00b7 3 saved in folders');
    await receiver.waitFor(`${saveAll}.classList.contains('hidden')`, 5000);
    const got = await savedFolders();
    for (const [name, as] of Object.entries(saved)) assert.equal(got[as], sha(files[name]), as);
  });

  test('a failed write says why in our words and leaves nothing half-written: Save all, a read-only folder', async () => {
    const before = await savedFolders();
    const files = { 'full-a.bin': crypto.randomBytes(4096), 'full-b.bin': crypto.randomBytes(4096) };
    await receiver.evaluate('window.__pickers.plan.failAfterWrites = 0');
    try {
      await saveAllOf(files);
      for (const name of Object.keys(files)) {
        await receiver.waitFor(`${failedText(name)} === ${js(` Save failed: Cannot save ${name}: there is not enough free space on the disk`)}`);
      }
    } finally {
      await receiver.evaluate('window.__pickers.plan.failAfterWrites = null');
    }
    assert.deepEqual(await savedFolders(), before);
    // Save all offers them again.
    await receiver.waitFor(`!${saveAll}.classList.contains('hidden')`, 5000);
    await sendFolder();
    await receiver.evaluate('window.__pickers.plan.readOnly = true');
    receiver.page.warnings.length = 0;
    try {
      await pressDownload('Trip');
      await receiver.waitFor(`${failedText('Trip')} !== null`);
    } finally {
      await receiver.evaluate('window.__pickers.plan.readOnly = false');
    }
    assert.match(await receiver.evaluate(failedText('Trip')),
      /^ Save failed: Cannot save Trip \(\d\): it could not be written there \(the folder may be read-only\)$/);
    assert.ok(receiver.page.warnings.some((w) => w.includes('state had changed since it was read from disk')),
      'the browser\'s words are in the console');
    assert.deepEqual(await savedFolders(), before);
  });

  test('without a folder picker a folder is one zip written into a picked file', async () => {
    await receiver.evaluate('delete window.showDirectoryPicker; true');
    await sendFolder();
    const call = await pressDownload('Trip');
    assert.deepEqual(call, {
      kind: 'file', active: true,
      options: { suggestedName: 'Trip.zip', types: [{ description: 'Zip archive', accept: { 'application/zip': ['.zip'] } }] },
    });
    await receiver.waitFor(`${savedText('Trip')} === 'Saved as Trip.zip' || ${failedText('Trip')} !== null`);
    assert.equal(await receiver.evaluate(failedText('Trip')), null);
    const base64 = await receiver.page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const file = await (await (await root.getDirectoryHandle('files')).getFileHandle('Trip.zip')).getFile();
      const bytes = new Uint8Array(await file.arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    });
    const zip = path.join(scratch, 'Trip.zip');
    fs.writeFileSync(zip, Buffer.from(base64, 'base64'));
    const run = spawnSync('python3', [zipCheck, zip], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const entries = Object.fromEntries(JSON.parse(run.stdout).map((e) => [e.name.replace(/\/$/, '/'), e.dir ? 'dir' : e.sha256]));
    assertFolder(entries, 'Trip');
    assert.deepEqual(receiver.page.errors, []);
    assert.deepEqual(sender.page.errors, []);
  });
});
