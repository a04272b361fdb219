// A folder on the direct path, at the hosts' bridge: the folder chooser hands out one token
// for the whole folder, the host sends its dwfold/1 stream from the files, and the receiving
// host's direct_save writes it out as a folder in Downloads. The pages only make the link.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { hostBinary, pairHosts } from '../lib/host.mjs';
import { MIB, launchDirectHost } from '../lib/direct.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const js = (value) => JSON.stringify(value);

// Records the direct path's host events in the page, for the test to read.
const RECORD = `(() => {
  window.__events = [];
  for (const name of ['files-chosen', 'direct-link', 'direct-offer', 'direct-end', 'download-saved', 'download-failed']) {
    window.dropwaveHost.event.listen(name, (e) => window.__events.push({ name, payload: e.payload }));
  }
  return true;
})()`;

const events = (host, name) => host.evaluate(`window.__events.filter((e) => e.name === ${js(name)}).map((e) => e.payload)`);
async function nextEvent(host, name, match = 'true') {
  const expr = `window.__events.find((e) => e.name === ${js(name)} && ((p) => ${match})(e.payload))?.payload`;
  await host.waitFor(`!!(${expr})`, { timeout: 60000 });
  return host.evaluate(expr);
}

// Opens the host's folder chooser from an input of the test's own, so the page sends nothing
// itself; the chooser answers with `folder` (DROPWAVE_TEST_FILE_CHOICE).
async function chooseFolder(host, folder) {
  fs.writeFileSync(host.choiceList, folder);
  const before = (await events(host, 'files-chosen')).length;
  await host.cdp.send('Runtime.evaluate', {
    expression: "(() => { const i = document.createElement('input'); i.type = 'file'; i.webkitdirectory = true; i.click(); return true; })()",
    userGesture: true,
  });
  await host.waitFor(`window.__events.filter((e) => e.name === 'files-chosen').length > ${before}`, { timeout: 30000 });
  return (await events(host, 'files-chosen')).at(-1).files;
}

const invoke = (host, command, args) => host.evaluate(
  `window.dropwaveHost.invoke(${js(command)}, ${js(args)}).then((r) => ({ r }), (e) => ({ e }))`);

// What a tree holds, links left out: relative path -> 'folder' or the file's SHA-256.
function treeOf(root) {
  const out = {};
  const walk = (dir, rel) => {
    for (const name of fs.readdirSync(dir)) {
      const p = path.join(dir, name);
      const r = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(p);
      if (st.isDirectory()) {
        out[r] = 'folder';
        walk(p, r);
      } else if (st.isFile()) {
        out[r] = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
      }
    }
  };
  walk(root, '');
  return out;
}

describe('a folder on the direct path between two host windows', { skip }, () => {
  let a;
  let b;
  let signal = null;

  before(async () => {
    // A signaling server of its own, so a busy built-in port does not matter.
    signal = await startSignal('public');
    const env = { DROPWAVE_SIGNALING_URL: signal.url };
    a = await launchDirectHost({ env });
    b = await launchDirectHost({ env });
    for (const h of [a, b]) await h.evaluate(RECORD);
    await pairHosts(a, b);
    for (const h of [a, b]) await nextEvent(h, 'direct-link', "p.state === 'connected'");
  });

  after(async () => {
    await a?.close();
    await b?.close();
    await signal?.close();
  });

  test('one token for the folder; its tree arrives in Downloads, links left out', async () => {
    const base = fs.mkdtempSync(path.join(a.home, 'src-'));
    const root = path.join(base, 'Holiday');
    fs.mkdirSync(path.join(root, 'photos', '2024'), { recursive: true });
    fs.mkdirSync(path.join(root, 'void'));
    fs.mkdirSync(path.join(root, 'many'));
    fs.mkdirSync(path.join(base, 'outside'));
    fs.writeFileSync(path.join(base, 'outside', 'secret.txt'), 'not yours');
    fs.writeFileSync(path.join(root, 'notes.txt'), 'hello');
    fs.writeFileSync(path.join(root, 'empty.bin'), '');
    fs.writeFileSync(path.join(root, 'photos', '2024', 'a.jpg'), crypto.randomBytes(3 * MIB + 17));
    fs.writeFileSync(path.join(root, 'photos', 'b.jpg'), crypto.randomBytes(100000));
    for (let i = 0; i < 300; i += 1) fs.writeFileSync(path.join(root, 'many', `f${String(i).padStart(3, '0')}`), crypto.randomBytes(1000));
    fs.symlinkSync(path.join(base, 'outside', 'secret.txt'), path.join(root, 'link-file'));
    fs.symlinkSync(path.join(base, 'outside'), path.join(root, 'link-dir'));

    const chosen = await chooseFolder(a, root);
    assert.equal(chosen.length, 1);
    const [entry] = chosen;
    const bytes = 5 + 3 * MIB + 17 + 100000 + 300 * 1000;
    // The stream: magic, one entry per file (kind, path length, path, size, bytes), the empty
    // folder's entry, the end byte.
    const files = ['notes.txt', 'empty.bin', 'photos/2024/a.jpg', 'photos/b.jpg',
      ...Array.from({ length: 300 }, (_, i) => `many/f${String(i).padStart(3, '0')}`)];
    const streamSize = 8 + files.reduce((n, f) => n + 1 + 2 + Buffer.byteLength(f) + 8, 0) + bytes + (1 + 2 + 4) + 1;
    const { paths, emptyFolders, ...described } = entry;
    assert.deepEqual({ ...described, token: undefined }, {
      token: undefined, name: 'Holiday', size: streamSize, folder: { format: 'dwfold/1', files: 304, bytes },
    });
    // The files the webview hands the page, by their paths in the folder; links left out.
    assert.deepEqual([...paths].sort(), [...files].sort());
    assert.equal(emptyFolders.length, 1);
    assert.match(entry.token, /^[0-9a-f]{32}$/);

    const sent = await invoke(a, 'direct_send', { file: entry.token, transferId: 'folder-1', mime: 'text/plain' });
    assert.ok(sent.r, JSON.stringify(sent));
    const offer = await nextEvent(b, 'direct-offer', "p.transferId === 'folder-1'");
    assert.equal(offer.name, 'Holiday');
    assert.equal(offer.size, streamSize);
    assert.equal(offer.mime, `application/vnd.dropwave.folder; files=304; bytes=${bytes}`);
    const out = await nextEvent(a, 'direct-end', `p.direction === 'outgoing' && p.transfer === ${sent.r.transfer}`);
    assert.equal(out.code, 'completed');
    const end = await nextEvent(b, 'direct-end', `p.direction === 'incoming' && p.transfer === ${offer.transfer}`);
    assert.equal(end.code, 'completed');

    // The stream goes with the first save: a second one is refused.
    assert.deepEqual(await invoke(b, 'direct_save', { key: end.key }), { r: null });
    const saved = await nextEvent(b, 'download-saved', `p.url === ${js(end.key)}`);
    assert.equal(saved.path, path.join(b.home, 'Downloads', 'Holiday'));
    assert.equal(saved.canOpen, false);
    assert.deepEqual(saved.folder, { files: 304, bytes });  // counted from the stream as it was written
    const expected = treeOf(root);
    delete expected['link-file'];
    delete expected['link-dir'];
    assert.deepEqual(treeOf(saved.path), expected);
    assert.ok((await invoke(b, 'direct_save', { key: end.key })).e);
  });

  test('a file that changed size since the folder was chosen ends the transfer unread', async () => {
    const root = path.join(fs.mkdtempSync(path.join(a.home, 'src-')), 'Changing');
    fs.mkdirSync(root);
    fs.writeFileSync(path.join(root, 'a.bin'), crypto.randomBytes(2 * MIB));
    fs.writeFileSync(path.join(root, 'b.bin'), crypto.randomBytes(1000));
    const [entry] = await chooseFolder(a, root);
    fs.appendFileSync(path.join(root, 'b.bin'), 'more');
    const sent = await invoke(a, 'direct_send', { file: entry.token, transferId: 'folder-2' });
    const out = await nextEvent(a, 'direct-end', `p.direction === 'outgoing' && p.transfer === ${sent.r.transfer}`);
    assert.equal(out.code, 'storage_error');
    const offer = await nextEvent(b, 'direct-offer', "p.transferId === 'folder-2'");
    const end = await nextEvent(b, 'direct-end', `p.direction === 'incoming' && p.transfer === ${offer.transfer}`);
    assert.equal(end.code, 'cancelled_by_peer');
  });
});
