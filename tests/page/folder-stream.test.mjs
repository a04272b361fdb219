// Folders as one transfer: the stream a sending page builds, carried by two real engines,
// and what a receiver does with offers that describe a folder badly.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';

import * as T from '../../src/transfer.js';
import * as S from '../../src/received-store.js';
import * as F from '../../src/folder-stream.js';

const file = (name, bytes) => Object.assign(new Blob([bytes]), { name });

// The stream read back by the rules of docs/folder-transfer.md.
function parseStream(buf) {
  assert.equal(buf.subarray(0, 8).toString('latin1'), 'DWFOLD01');
  const entries = [];
  let at = 8;
  for (;;) {
    const kind = buf[at];
    at += 1;
    if (kind === 0) break;
    const length = buf.readUInt16BE(at);
    const entryPath = buf.subarray(at + 2, at + 2 + length).toString('utf8');
    at += 2 + length;
    if (kind === 2) {
      entries.push({ path: entryPath });
      continue;
    }
    assert.equal(kind, 1);
    const size = Number(buf.readBigUInt64BE(at));
    at += 8;
    entries.push({ path: entryPath, bytes: buf.subarray(at, at + size) });
    at += size;
  }
  assert.equal(at, buf.length, 'nothing after the end byte');
  return entries;
}

// An ordered in-memory channel between two engines.
function pair() {
  const ends = ['a', 'b'].map(() => ({ log: [], offered: [], ended: new Map() }));
  const channels = ends.map((end, i) => ({
    readyState: 'open',
    bufferedAmount: 0,
    send(data) {
      if (typeof data === 'string') end.log.push(JSON.parse(data));
      const copy = typeof data === 'string' ? data : data.slice(0);
      setImmediate(() => ends[1 - i].engine.handleMessage(copy));
    },
  }));
  ends.forEach((end, i) => {
    end.engine = new T.FastTransfers({
      channel: channels[i],
      store: S.createMemoryStore(),
      digest: (bytes) => crypto.webcrypto.subtle.digest('SHA-256', bytes),
      events: {
        offered: (info) => end.offered.push(info),
        progress: () => {},
        ended: (dir, key, state, code, blob) => end.ended.set(`${dir} ${key}`, { state, code, blob }),
      },
    });
  });
  return ends;
}

async function until(fn, what) {
  const end = Date.now() + 20000;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 2));
  }
}

describe('a folder as one transfer', () => {
  test('files, an empty file, an empty folder and odd names arrive as one verified stream', async () => {
    const tree = [
      { path: 'a.txt', bytes: crypto.randomBytes(1500) },
      { path: 'sub/deep/b.bin', bytes: crypto.randomBytes(3 * 1024 * 1024 + 7) },
      { path: 'sub/empty.txt', bytes: Buffer.alloc(0) },
      { path: 'empty-folder' },
      { path: 'r\u200ftl \u00e9t\u00e9.txt', bytes: Buffer.from('bidi') },
    ];
    const folder = F.folderToSend('Holiday', tree.map((e) => (e.bytes
      ? { path: e.path, file: file(path.basename(e.path), e.bytes) } : { path: e.path })));
    assert.deepEqual({ ...folder.folder }, { format: 'dwfold/1', files: 4, bytes: 1500 + 3 * 1024 * 1024 + 7 + 4 });
    const blob = folder.blob();
    assert.equal(blob.type, F.MIME);
    assert.equal(folder.size, blob.size, 'the size told before the stream is made is its size');

    const [a, b] = pair();
    a.engine.send(blob, 'file-1');
    await until(() => b.ended.size === 1 && a.ended.size === 1, 'the folder to arrive');
    const offer = a.log.find((m) => m.type === 'file_offer');
    assert.deepEqual({ name: offer.name, size: offer.size, mime: offer.mime, folder: offer.folder },
      { name: 'Holiday', size: blob.size, mime: F.MIME, folder: { ...blob.folder } });
    assert.equal(b.offered.length, 1, 'one item for the whole folder');
    assert.deepEqual({ ...b.offered[0].folder }, { ...blob.folder });
    const got = [...b.ended.values()][0];
    assert.equal(got.state, 'ready');
    const entries = parseStream(Buffer.from(await got.blob.arrayBuffer()));
    assert.deepEqual(entries.map((e) => [e.path, e.bytes && crypto.createHash('sha256').update(e.bytes).digest('hex')]),
      tree.map((e) => [e.path, e.bytes && crypto.createHash('sha256').update(e.bytes).digest('hex')]));
    a.engine.close();
    b.engine.close();
  });

  test('files chosen from a folder input group by their first path component', () => {
    const chosen = ['Photos/a.jpg', 'Photos/2024/b.jpg', 'Notes/x.md', 'loose.txt']
      .map((p) => Object.assign(file(path.basename(p), 'x'), { webkitRelativePath: p }));
    const folders = F.foldersOfChosenFiles(chosen);
    assert.deepEqual(JSON.parse(JSON.stringify(folders.map((f) => [f.name, f.entries.map((e) => e.path)]))),
      [['Photos', ['a.jpg', '2024/b.jpg']], ['Notes', ['x.md']]]);
  });

  test('the direct path names a folder in its mime type', () => {
    const folder = { format: 'dwfold/1', files: 3, bytes: 42 };
    assert.equal(F.mimeOfFolder(folder), 'application/vnd.dropwave.folder; files=3; bytes=42');
    for (const [mime, want] of [
      ['application/vnd.dropwave.folder; files=3; bytes=42', folder],
      ['Application/Vnd.Dropwave.Folder;bytes=42;files=3', folder],
      ['application/vnd.dropwave.folder', null],
      ['application/vnd.dropwave.folder; files=3', null],
      ['application/vnd.dropwave.folder; files=-1; bytes=4', null],
      ['application/vnd.dropwave.folder; files=3000000; bytes=4', null],
      ['text/plain; files=3; bytes=42', null],
      ['', null],
    ]) {
      const got = F.folderOfMime(mime);
      assert.deepEqual(got && { ...got }, want, mime);
    }
  });

  test('an offer that describes a folder badly is refused without an item', () => {
    const bad = [null, 'dwfold/1', [], {}, { format: 'zip', files: 1, bytes: 1 },
      { format: 'dwfold/1', files: -1, bytes: 0 }, { format: 'dwfold/1', files: 1.5, bytes: 0 },
      { format: 'dwfold/1', files: 2000000, bytes: 0 }, { format: 'dwfold/1', files: 1, bytes: 2 ** 53 }];
    const [, b] = pair();
    const sent = [];
    b.engine.channel.send = (data) => sent.push(JSON.parse(data));
    bad.forEach((folder, i) => b.engine.handleMessage(JSON.stringify(
      { type: 'file_offer', transfer: i + 1, transferId: `file-${i}`, name: 'x', size: 10, mime: F.MIME, folder })));
    assert.equal(b.offered.length, 0);
    assert.deepEqual(sent, bad.map((_, i) => ({ type: 'file_failed', transfer: i + 1 })));
    b.engine.close();
  });
});
