// How a file picks its engine, as a table, and the router's one path for sending, Cancel and
// saving, over stand-ins for the engines that write down what they are asked.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import * as R from '../../src/transfer-router.js';
import * as T from '../../src/transfer.js';
import { PROTOCOL as FOLDER_PROTOCOL, folderToSend } from '../../src/folder-stream.js';

describe('the choice of engine', () => {
  // What both sides announced (the direct path's state, whether the peer speaks the fast
  // protocol, whether it takes folders), the source's kind, and the engine it goes by.
  const rows = [
    // direct   fast       folders kind           expected
    ['up',       'yes',     true,  'host-file',   R.DIRECT],
    ['up',       'no',      false, 'host-file',   R.DIRECT],
    ['up',       'yes',     true,  'host-folder', R.DIRECT],
    ['up',       'yes',     false, 'host-folder', R.NONE],
    ['up',       'no',      false, 'host-folder', R.NONE],
    ['up',       'yes',     true,  'host-chosen', R.WAIT],
    ['up',       'yes',     true,  'blob',        R.FAST],
    ['up',       'yes',     true,  'folder',      R.FAST],
    ['deciding', 'yes',     true,  'host-file',   R.WAIT],
    ['deciding', 'yes',     true,  'blob',        R.WAIT],
    // A folder to a peer that takes none never waits for the direct path.
    ['deciding', 'yes',     false, 'folder',      R.FAST_FILES],
    ['down',     'yes',     true,  'host-file',   R.FAST],
    ['down',     'no',      true,  'host-file',   R.ACKED],
    ['down',     'unknown', true,  'blob',        R.WAIT],
    ['down',     'yes',     false, 'blob',        R.FAST],
    ['down',     'no',      false, 'blob',        R.ACKED],
    ['down',     'yes',     true,  'folder',      R.FAST],
    ['down',     'yes',     false, 'folder',      R.FAST_FILES],
    ['down',     'no',      true,  'folder',      R.ACKED_FILES],
    ['down',     'no',      false, 'folder',      R.ACKED_FILES],
    ['down',     'yes',     true,  'host-folder', R.NONE],
    ['down',     'no',      true,  'host-chosen', R.ACKED],
  ];
  test('direct, then fast, then acknowledged, by what both sides announced and the kind', () => {
    for (const [direct, fast, folders, kind, expected] of rows) {
      assert.equal(R.chooseEngine({ direct, fast, folders }, kind), expected, `${direct} ${fast} ${folders} ${kind}`);
    }
  });
});

// A link and a direct path that write down what the router asks of them.
function world({ direct = 'down', tokens = new Map(), fast = true, folders = true } = {}) {
  const calls = [];
  const note = (...call) => { calls.push(call); };
  const link = {
    fast: fast ? {
      send: (file, id) => { note('fast.send', file.name, id); return true; },
      isWaiting: (id) => id === 'file-3',
      cancelOutgoing: (id) => note('fast.cancelOutgoing', id),
      cancelIncoming: (id) => note('fast.cancelIncoming', id),
      saved: (id) => note('fast.saved', id),
    } : null,
    acked: {
      sendQueue: [],
      send(file, id) { note('acked.send', file.name, id); this.sendQueue.push(id); },
      cancel: (id) => note('acked.cancel', id),
    },
    peerSpeaks: (name) => name === FOLDER_PROTOCOL && folders,
    // As the page's link does once the peer's protocols are known.
    sendFile: (file) => router.startOnLink(file, fast ? T.PROTOCOL : 'acked'),
  };
  const path = {
    phase: direct,
    tokenOf: (file) => tokens.get(file.name) || null,
    send: (token, file, id) => note('direct.send', token, file.name, id),
    cancel: (direction, id) => note('direct.cancel', direction, id),
    save: (key) => { note('direct.save', key); return Promise.resolve(); },
  };
  let serial = 0;
  const seen = [];
  const router = new R.TransferRouter({
    direct: path,
    link: () => link,
    newId: () => `file-${serial += 1}`,
    saveBlob: (record) => { note('saveBlob', record.url); return Promise.resolve(); },
    urlOf: (blob) => `blob:${blob.size}`,
    events: {
      sending: (record, how) => seen.push(['sending', record.id, record.engine, how]),
      offered: (record) => seen.push(['offered', record.id, record.engine]),
      progress: (record, bytes) => seen.push(['progress', record.id, bytes]),
      ended: (record, state, code) => seen.push(['ended', record.id, state, code, record.url]),
    },
  });
  return { router, calls, seen, path };
}

const named = (name, size = 3) => Object.assign(new Blob([new Uint8Array(size)]), { name });

describe('the router', () => {
  test('each file goes by its engine; Cancel and saving reach the engine of its record', async () => {
    const w = world({ direct: 'up', tokens: new Map([['chosen.bin', { token: 'tok' }]]) });
    w.router.send(named('chosen.bin'));
    w.router.send(named('plain.bin'));
    w.router.send(folderToSend('photos', [{ path: 'a.jpg', file: named('a.jpg') }]));
    assert.deepEqual(w.calls.slice(0, 3), [
      ['direct.send', 'tok', 'chosen.bin', 'file-1'], ['fast.send', 'plain.bin', 'file-2'], ['fast.send', 'photos', 'file-3']]);
    assert.deepEqual(w.seen.filter((e) => e[0] === 'sending'), [
      ['sending', 'file-1', 'direct', 'started'], ['sending', 'file-2', 'fast', 'started'],
      ['sending', 'file-3', 'fast', 'started'], ['sending', 'file-3', 'fast', 'queued']]);
    for (const id of ['file-1', 'file-2']) w.router.cancel(id);
    // A received file of each page engine, and one of the direct path, then their saving.
    w.router.offered(T.PROTOCOL, { key: 'fast-x-1', transferId: 'file-9', name: 'in.bin', size: 4, type: '' });
    w.router.offered('direct', { key: 'direct-1-1', transferId: 'file-8', name: 'big.iso', size: 9, type: '', group: '' });
    w.router.progress('received', 'fast-x-1', 2, 4);
    w.router.ended('received', 'fast-x-1', 'ready', '', new Blob([new Uint8Array(4)]));
    w.router.ended('received', 'direct-1-1', 'ready', '', 'save-key-1');
    await w.router.save('fast-x-1');
    await w.router.save('direct-1-1');
    w.router.saved('fast-x-1', () => {});
    w.router.cancel('fast-x-1');
    assert.deepEqual(w.calls.slice(3), [
      ['direct.cancel', 'outgoing', 'file-1'], ['fast.cancelOutgoing', 'file-2'],
      ['saveBlob', 'blob:4'], ['direct.save', 'save-key-1'], ['fast.saved', 'fast-x-1'],
      ['fast.cancelIncoming', 'fast-x-1']]);
    assert.deepEqual(w.seen.slice(-3), [
      ['progress', 'fast-x-1', 2], ['ended', 'fast-x-1', 'ready', '', 'blob:4'],
      ['ended', 'direct-1-1', 'ready', '', 'save-key-1']]);
    // An ended transfer is forgotten; saving what is not ready is refused.
    w.router.ended('sent', 'file-2', 'cancelled', '');
    w.router.cancel('file-2');
    assert.equal(w.calls.at(-1)[0], 'fast.cancelIncoming');
    await assert.rejects(w.router.save('file-1'));
  });

  test('files wait while the direct path decides; folders split for a peer without them', () => {
    const w = world({ direct: 'deciding', fast: false, folders: false });
    w.router.send(named('first.bin'));
    assert.deepEqual(w.calls, []);
    w.path.phase = 'down';
    w.router.startWaiting();
    w.router.send(folderToSend('docs', [{ path: 'a', file: named('a') }, { path: 'sub' }, { path: 'b', file: named('b') }]));
    assert.deepEqual(w.calls, [['acked.send', 'first.bin', 'file-1'], ['acked.send', 'a', 'file-2'], ['acked.send', 'b', 'file-3']]);
    assert.deepEqual(w.seen.filter((e) => e[3] === 'queued').map((e) => e[1]), ['file-2', 'file-3']);
  });

  test('a folder only the host could read, once the direct path is down, ends as lost', () => {
    const w = world();
    const known = { size: 999, folder: { format: T.FOLDER_FORMAT, files: 2, bytes: 900 } };
    w.router.send(folderToSend('remote', [], known));
    assert.deepEqual(w.calls, []);
    assert.deepEqual(w.seen, [['sending', 'file-1', null, 'started'], ['ended', 'file-1', 'failed', 'lost', null]]);
  });
});
