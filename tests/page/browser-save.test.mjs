// Saving received files and folders in a plain browser: the name rules a saved folder's
// entries follow, the zip archive a folder becomes (read back by Python's zipfile and
// Info-ZIP's unzip), one entry past 4 GiB in bounded memory, and the Blob download in Chromium.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { folderToSend } from '../../src/folder-stream.js';
import { safeFileName, folderPathComponents } from '../../src/safe-names.js';
import { createFolderPlan } from '../../src/folder-entries.js';
import { zipOfFolderStream, crc32 } from '../../src/zip-stream.js';
import { launchBrowser, repo, startStaticServer } from './harness.mjs';

const checker = path.join(repo, 'tests', 'page', 'zip_check.py');
const readZip = (file) => JSON.parse(execFileSync('python3', [checker, file], { encoding: 'utf8' }));
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-zip-'));
const blob = (text) => new Blob([text]);

async function collect(iterable) {
  const parts = [];
  for await (const part of iterable) parts.push(part);
  return parts;
}

// A folder as a sending page makes it: nested, empty, UTF-8, empty files, names that climb
// out or meet each other.
const sent = [
  { path: 'a/b/c.txt', file: blob('hello') },
  { path: 'empty/inner' },
  { path: 'z\u00e9\u4e2d\ud83d\ude00.txt', file: blob('') },
  { path: '../../etc/passwd', file: blob('not there') },
  { path: '/abs/x', file: blob('x') },
  { path: 'a/b/c.txt', file: blob('again') },
  { path: 'A/B/C.TXT', file: blob('case') },
  { path: 'a', file: blob('a file beside the folder a') },
  { path: 'con.txt', file: blob('device') },
  { path: 'bidi\u202eexe.txt', file: blob('rlo') },
];
const expected = {
  'Trip/': null, 'Trip/a/': null, 'Trip/a/b/': null, 'Trip/a/b/c.txt': 'hello',
  'Trip/empty/': null, 'Trip/empty/inner/': null, 'Trip/z\u00e9\u4e2d\ud83d\ude00.txt': '',
  'Trip/etc/': null, 'Trip/etc/passwd': 'not there', 'Trip/abs/': null, 'Trip/abs/x': 'x',
  'Trip/a/b/c (1).txt': 'again', 'Trip/a/b/C (2).TXT': 'case', 'Trip/a (1)': 'a file beside the folder a',
  'Trip/_con.txt': 'device', 'Trip/bidiexe.txt': 'rlo',
};

describe('browser saving', () => {
  test('names of saved entries follow the host rules', () => {
    const names = [
      ['notes.txt', 'notes.txt'], ['..', 'download'], ['.hidden', 'hidden'], ['a/b\\c.txt', 'c.txt'],
      ['tab\there\u0000.txt', 'tabhere.txt'], ['x\u202efdp.exe', 'xfdp.exe'], ['a<b>:c"|?*', 'abc'],
      ['trailing. . ', 'trailing'], ['NUL .tar.gz', '_NUL .tar.gz'], ['com1', '_com1'], ['com\u00b9.txt', '_com\u00b9.txt'],
      ['\ufdd0\ufffe', 'download'], ['\ud800lone', 'lone'], ['line\u2028break', 'linebreak'],
      [`${'\u00e9'.repeat(200)}.txt`, `${'\u00e9'.repeat(125)}.txt`],
      [`${'x'.repeat(300)}`, 'x'.repeat(255)],
    ];
    for (const [given, want] of names) assert.equal(safeFileName(given), want, JSON.stringify(given));
    const paths = [
      ['a/./b//c', ['a', 'b', 'c']], ['../../x', ['x']], ['/etc/passwd', ['etc', 'passwd']], ['a\\..\\b', ['a', 'b']],
      ['./..', null], ['', null], [Array(129).fill('d').join('/'), null], [Array(128).fill('d').join('/'), Array(128).fill('d')],
    ];
    for (const [given, want] of paths) assert.deepEqual(folderPathComponents(given), want, JSON.stringify(given));
    assert.deepEqual(folderPathComponents(new Uint8Array([0x61, 0xff, 0x62])), ['a\ufffdb']);
  });

  test('a folder plan joins folders, numbers clashes and counts what it makes', () => {
    const plan = createFolderPlan();
    assert.deepEqual(plan.file('x/y'), { path: ['x', 'y'], made: [['x']] });
    assert.deepEqual(plan.folder('x/y'), { path: ['x', 'y (1)'], made: [['x', 'y (1)']] });
    assert.deepEqual(plan.file('x/y'), { path: ['x', 'y (2)'], made: [] });
    assert.deepEqual(plan.file('X'), { path: ['X (1)'], made: [] });
  });

  test('a folder stream becomes a zip that zipfile and unzip read back', async (t) => {
    const dir = tmp();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const folder = folderToSend('Trip', sent).blob();
    const bytes = Buffer.concat(await collect(zipOfFolderStream(folder, { name: 'Trip', date: new Date(2024, 5, 1) })));
    // The Blob of parts refers to the stream for the files' bytes: the same archive.
    const parts = await collect(zipOfFolderStream(folder, { name: 'Trip', date: new Date(2024, 5, 1), blobParts: true }));
    assert.ok(parts.some((p) => p instanceof Blob));
    assert.ok(Buffer.from(await new Blob(parts).arrayBuffer()).equals(bytes));
    const file = path.join(dir, 'Trip.zip');
    fs.writeFileSync(file, bytes);
    const entries = readZip(file);
    assert.deepEqual(entries.map((e) => e.name).sort(), Object.keys(expected).sort());
    for (const e of entries) {
      const want = expected[e.name];
      assert.equal(e.dir, want === null, e.name);
      assert.ok(e.utf8, e.name);
      assert.equal(e.mode & 0o170000, want === null ? 0o040000 : 0o100000, e.name);
      if (want !== null) {
        assert.equal(e.sha256, sha(Buffer.from(want)), e.name);
        assert.equal(e.crc, crc32(Buffer.from(want)), e.name);
      }
    }
    const tested = execFileSync('unzip', ['-t', file], { encoding: 'utf8' });
    assert.match(tested, /No errors detected/);
    // An empty folder is an archive of its folder alone.
    const empty = Buffer.concat(await collect(zipOfFolderStream(folderToSend('Nothing', []).blob(), { name: 'Nothing' })));
    fs.writeFileSync(file, empty);
    assert.deepEqual(readZip(file).map((e) => e.name), ['Nothing/']);
  });

  test('a malformed stream fails with the reason', async () => {
    const good = Buffer.from(await folderToSend('F', [{ path: 'a', file: blob('abc') }]).blob().arrayBuffer());
    const rows = [
      [Buffer.from('DWFOLD02\0'), /does not start as a folder stream/],
      [good.subarray(0, good.length - 1), /ends early/],
      [good.subarray(0, good.length - 3), /ends early/],
      [Buffer.concat([good, Buffer.from([0])]), /bytes follow its end/],
      [Buffer.concat([Buffer.from('DWFOLD01'), Buffer.from([3, 0, 1, 0x61, 0])]), /unknown kind \(3\)/],
      [Buffer.concat([Buffer.from('DWFOLD01'), Buffer.from([2, 0, 0, 0])]), /path length is out of bounds/],
      [Buffer.concat([Buffer.from('DWFOLD01'), Buffer.from([2, 0, 2, 0x2e, 0x2e, 0])]), /names nothing/],
      [Buffer.concat([Buffer.from('DWFOLD01'), Buffer.from([1, 0, 1, 0x61, 0, 0x20, 0, 0, 0, 0, 0, 0, 0])]), /size is out of bounds/],
    ];
    for (const [stream, reason] of rows) {
      await assert.rejects(collect(zipOfFolderStream(new Blob([stream]), { name: 'F' })),
        (e) => /^The received folder is malformed: /.test(e.message) && reason.test(e.message), String(reason));
    }
  });

  test('an entry past 4 GiB goes through in bounded memory', async (t) => {
    const dir = tmp();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const MiB = 1 << 20;
    const BIG = 2 ** 32 + 3 * MiB + 5;
    // Mostly zeros, so that the archive on disk stays sparse: a marked MiB every GiB and at the end.
    const marked = (block) => block % 1024 === 0 || block === Math.floor((BIG - 1) / MiB);
    const mark = Buffer.alloc(MiB);
    for (let i = 0; i < MiB; i += 1) mark[i] = (i * 31 + 7) & 0xff;
    const zero = Buffer.alloc(MiB);
    const bigData = (from, to) => {
      const out = Buffer.alloc(to - from);
      for (let at = from; at < to;) {
        const block = Math.floor(at / MiB);
        const end = Math.min(to, (block + 1) * MiB);
        if (marked(block)) mark.copy(out, at - from, at - block * MiB, end - block * MiB);
        at = end;
      }
      return out;
    };
    const header = (kind, name, size) => {
      const p = Buffer.from(name);
      const h = Buffer.alloc(3 + p.length + 8);
      h[0] = kind;
      h.writeUInt16BE(p.length, 1);
      p.copy(h, 3);
      h.writeBigUInt64BE(BigInt(size), 3 + p.length);
      return h;
    };
    const before = Buffer.concat([Buffer.from('DWFOLD01'), header(1, 'big.bin', BIG)]);
    const after = Buffer.concat([header(1, 'after.txt', 5), Buffer.from('after'), Buffer.from([0])]);
    // A stream made as it is read: a Blob's size and slice().
    const source = {
      size: before.length + BIG + after.length,
      slice(from, to) {
        const pieces = [];
        const take = (buf, start) => {
          const a = Math.max(from, start);
          const b = Math.min(to, start + buf.length);
          if (a < b) pieces.push(buf.subarray(a - start, b - start));
        };
        take(before, 0);
        const a = Math.max(from, before.length);
        const b = Math.min(to, before.length + BIG);
        if (a < b) pieces.push(bigData(a - before.length, b - before.length));
        take(after, before.length + BIG);
        return { arrayBuffer: async () => new Uint8Array(Buffer.concat(pieces)).buffer };
      },
    };
    const file = path.join(dir, 'big.zip');
    const fd = fs.openSync(file, 'w');
    let at = 0;
    let peak = 0;
    const start = process.memoryUsage().rss;
    let chunks = 0;
    for await (const chunk of zipOfFolderStream(source, { name: 'Big' })) {
      if (chunk.length > zero.length || !zero.subarray(0, chunk.length).equals(chunk)) {
        fs.writeSync(fd, chunk, 0, chunk.length, at);
      }
      at += chunk.length;
      if (++chunks % 64 === 0) peak = Math.max(peak, process.memoryUsage().rss);
    }
    fs.ftruncateSync(fd, at);
    fs.closeSync(fd);
    assert.ok(peak - start < 96 * MiB, `RSS rose ${(peak - start) / MiB} MiB`);
    assert.ok(fs.statSync(file).blocks * 512 < 64 * MiB, 'the archive stays sparse');
    const digest = crypto.createHash('sha256');
    for (let i = 0; i < BIG; i += 64 * MiB) digest.update(bigData(i, Math.min(BIG, i + 64 * MiB)));
    const entries = readZip(file);
    assert.deepEqual(entries.map((e) => [e.name, e.size]), [['Big/', 0], ['Big/big.bin', BIG], ['Big/after.txt', 5]]);
    assert.equal(entries[1].sha256, digest.digest('hex'));
    assert.equal(entries[2].sha256, sha(Buffer.from('after')));
    assert.match(execFileSync('unzip', ['-t', file], { encoding: 'utf8' }), /No errors detected/);
    // Readers of the central directory skip the descriptor; a streaming reader needs its 8-byte sizes.
    const descriptor = Buffer.alloc(24);
    const rd = fs.openSync(file, 'r');
    fs.readSync(rd, descriptor, 0, 24, (30 + 'Big/'.length) + (30 + 'Big/big.bin'.length + 20) + BIG);
    fs.closeSync(rd);
    assert.equal(descriptor.readUInt32LE(0), 0x08074b50);
    assert.equal(descriptor.readUInt32LE(4), entries[1].crc);
    assert.deepEqual([descriptor.readBigUInt64LE(8), descriptor.readBigUInt64LE(16)], [BigInt(BIG), BigInt(BIG)]);
  });

  test('Chromium downloads a stored file and a zipped folder byte for byte', async (t) => {
    const server = await startStaticServer();
    const browser = await launchBrowser();
    const dir = tmp();
    t.after(async () => {
      await browser.close();
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const page = await browser.context.newPage();
    await page.goto(server.url);
    const fileBytes = crypto.randomBytes(3 * 1024 * 1024 + 17);
    const nested = crypto.randomBytes(700000);
    const download = async (run) => {
      const [d] = await Promise.all([page.waitForEvent('download'), run()]);
      assert.equal(await d.failure(), null);
      const to = path.join(dir, d.suggestedFilename());
      await d.saveAs(to);
      return to;
    };
    // The received store's Blob, with the picker-less way a browser without the pickers takes.
    const save = (kind, name, stream) => page.evaluate(async ({ kind, name, stream }) => {
      const { openReceivedStore } = await import('/received-store.js');
      const { saveReceivedFile, saveReceivedFolder } = await import('/browser-save.js');
      const { folderToSend } = await import('/folder-stream.js');
      const store = await openReceivedStore();
      if (store.kind !== 'disk') throw new Error('no IndexedDB store');
      const bytes = kind === 'file' ? new Uint8Array(stream)
        : new Uint8Array(await folderToSend(name, stream.map((e) => (e.bytes
          ? { path: e.path, file: new Blob([new Uint8Array(e.bytes)]) } : e))).blob().arrayBuffer());
      for (let at = 0; at < bytes.length; at += 1 << 20) await store.append(name, new Blob([bytes.subarray(at, at + (1 << 20))]));
      const stored = await store.finish(name, '');
      const win = { document, URL, Blob, setTimeout: setTimeout.bind(window) };
      return (kind === 'file' ? saveReceivedFile : saveReceivedFolder)(stored, name, { win });
    }, { kind, name, stream });
    const saved = await download(() => save('file', 'data\u202e.bin', [...fileBytes]));
    assert.equal(path.basename(saved), 'data.bin');
    assert.ok(fs.readFileSync(saved).equals(fileBytes));
    const zip = await download(() => save('folder', 'Shared', [
      { path: 'docs/big.bin', bytes: [...nested] }, { path: 'docs/empty.txt', bytes: [] }, { path: 'nothing' }]));
    assert.equal(path.basename(zip), 'Shared.zip');
    const entries = readZip(zip);
    assert.deepEqual(entries.map((e) => [e.name, e.sha256]), [
      ['Shared/', sha(Buffer.alloc(0))], ['Shared/docs/', sha(Buffer.alloc(0))],
      ['Shared/docs/big.bin', sha(nested)], ['Shared/docs/empty.txt', sha(Buffer.alloc(0))],
      ['Shared/nothing/', sha(Buffer.alloc(0))]]);
  });

  test('IndexedDB: a second tab of the origin keeps the first tab\'s files; runs no page holds go at start', async (t) => {
    const server = await startStaticServer();
    const browser = await launchBrowser();
    t.after(async () => {
      await browser.close();
      await server.close();
    });
    const open = async (locks = true) => {
      const page = await browser.context.newPage();
      // A page of the origin that runs no store of its own.
      await page.goto(`${server.url}/format.js`);
      await page.evaluate(async (locks) => {
        const S = await import('/received-store.js');
        window.store = locks ? await S.openReceivedStore() : await S.openDiskStore(indexedDB, { locks: null });
        if (window.store.kind !== 'disk') throw new Error('no IndexedDB store');
      }, locks);
      return page;
    };
    const append = (page, key, text) => page.evaluate(([k, v]) => window.store.append(k, new Blob([v])), [key, text]);
    const finish = (page, key) => page.evaluate(async (k) => (await window.store.finish(k, '')).text(), key);
    // The runs listed, each with the keys of its parts.
    const runs = (page) => page.evaluate(() => new Promise((resolve, reject) => {
      const req = indexedDB.open('dropwave-received');
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        const tx = req.result.transaction(['runs', 'parts']);
        const listed = tx.objectStore('runs').getAllKeys();
        const parts = tx.objectStore('parts').getAllKeys();
        tx.oncomplete = () => {
          const out = Object.fromEntries(listed.result.map((run) => [run, []]));
          for (const [run, key] of parts.result) (out[run] ??= ['unlisted']).push(key);
          req.result.close();
          resolve(out);
        };
      };
    }));
    const shape = (listed) => Object.values(listed).map((keys) => keys.join()).sort();
    const first = await open();
    await append(first, 'f', 'while ');
    const second = await open();
    await append(second, 'f', 'other');
    await append(first, 'f', 'a second tab opens');
    assert.equal(await finish(first, 'f'), 'while a second tab opens');
    assert.equal(await finish(second, 'f'), 'other');
    // A page without Web Locks marks its run as seen: a run unseen for long goes, one seen
    // lately stays, and so do the runs whose locks are held.
    await first.evaluate(() => new Promise((resolve, reject) => {
      const req = indexedDB.open('dropwave-received');
      req.onsuccess = () => {
        const tx = req.result.transaction(['runs', 'parts'], 'readwrite');
        tx.objectStore('runs').put({ locked: false, seen: Date.now() - 11 * 60 * 1000 }, 'unseen');
        tx.objectStore('parts').put(new Blob(['left']), ['unseen', 'u', 0]);
        tx.objectStore('runs').put({ locked: false, seen: Date.now() - 60 * 1000 }, 'seen');
        tx.objectStore('parts').put(new Blob(['kept']), ['seen', 's', 0]);
        tx.oncomplete = () => { req.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    }));
    const third = await open(false);
    const listed = await runs(third);
    assert.deepEqual(shape(listed), ['', 'f', 'f,f', 's']);
    assert.equal(listed.unseen, undefined);
    // A closed tab's lock is free: its parts go when the next store opens.
    const firstRun = Object.keys(listed).find((run) => listed[run].join() === 'f,f');
    await first.close();
    const fourth = await open();
    const left = await runs(fourth);
    assert.equal(left[firstRun], undefined);
    assert.deepEqual(shape(left), ['', '', 'f', 's']);
    for (const page of [second, third, fourth]) await page.close();
  });
});
