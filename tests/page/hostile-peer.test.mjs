// A peer that writes its own messages on the fast channel, in real Chromium: floods of offers
// and of bytes, a channel closed mid-file, and messages about files that have ended. The
// hostile page bypasses its own engine (window.__rawSend); the other page is ours as it is.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { launchBrowser, pairPages, startSignal, startStaticServer } from './harness.mjs';
import { waitFor } from '../lib/host.mjs';

const WAIT = { timeout: 30000 };
const MIB = 1024 * 1024;

let web;
let signal;
let browser;

async function pairedPages() {
  const pages = await pairPages(browser.context, web.url, signal.url, WAIT.timeout);
  for (const page of pages) {
    await page.waitForFunction(() => window.__channels.some((c) => c.label === 'fast-transfer' && c.readyState === 'open'),
      null, WAIT);
  }
  return pages;
}

// An answer from the page within the deadline, or a failure that says it stalled.
function answered(page, fn, arg, ms = WAIT.timeout) {
  let timer;
  return Promise.race([
    page.evaluate(fn, arg),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`the page did not answer in ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// Runs in the hostile page: raw offers, then `frames` frames of 64 KiB to the first `fed`
// of them, paced by the channel's buffered amount so that the channel itself holds.
function flood([offers, fed, frames, size]) {
  const channel = window.__channels.filter((c) => c.label === 'fast-transfer' && c.readyState === 'open').at(-1);
  const send = (data) => window.__rawSend(channel, data);
  for (let n = 1; n <= offers; n += 1) {
    send(JSON.stringify({ type: 'file_offer', transfer: 1000 + n, transferId: `file-${n}`, name: `flood-${n}.bin`, size, mime: '' }));
  }
  const payload = 64 * 1024;
  return (async () => {
    for (let f = 0; f < frames; f += 1) {
      for (let n = 1; n <= fed; n += 1) {
        while (channel.bufferedAmount > 4 * 1024 * 1024) await new Promise((r) => setTimeout(r, 5));
        const frame = new Uint8Array(12 + payload);
        const view = new DataView(frame.buffer);
        view.setUint32(0, 1000 + n);
        view.setUint32(8, f * payload);
        send(frame.buffer);
      }
    }
    return true;
  })();
}

const receivedItems = () => document.querySelectorAll('#chat-history .file-message.received').length;
const refusals = () => window.__sent.filter((m) => m.label === 'fast-transfer' && m.text
  && JSON.parse(m.text).reason === 'busy').length;
const storedParts = () => new Promise((resolve, reject) => {
  const open = indexedDB.open('dropwave-received');
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const q = open.result.transaction('parts').objectStore('parts').count();
    q.onsuccess = () => { open.result.close(); resolve(q.result); };
  };
});

before(async () => {
  web = await startStaticServer();
  signal = await startSignal('public');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await signal?.close();
  await web?.close();
});

describe('a peer that floods', () => {
  test('3,000 offers at once: the page keeps answering, takes a few and refuses the rest', async () => {
    const [a, b] = await pairedPages();
    try {
      await a.evaluate(flood, [3000, 0, 0, 64 * MIB]);
      // Answered while the flood is worked through, and in the end: a few items, the rest refused.
      await answered(b, () => document.getElementById('status-message').textContent);
      await waitFor(async () => (await answered(b, refusals)) === 3000 - 16, { ...WAIT, what: 'the refusals' });
      assert.equal(await answered(b, receivedItems), 16);
      assert.deepEqual(b.errors, []);
    } finally {
      await a.close();
      await b.close();
    }
  });

  test('300 offers and then bytes that never reach 4 MiB a file: they go to storage anyway', async () => {
    const [a, b] = await pairedPages();
    try {
      const partsBefore = await b.evaluate(storedParts);
      const done = a.evaluate(flood, [300, 20, 63, 64 * MIB]);
      await answered(b, receivedItems);
      await done;
      assert.equal(await answered(b, receivedItems), 16);
      assert.equal(await b.evaluate(refusals), 300 - 16);
      // Every file taken got bytes short of a batch; they are stored, not held.
      await waitFor(async () => (await b.evaluate(storedParts)) >= partsBefore + 16, { ...WAIT, what: 'stored parts' });
    } finally {
      await a.close();
      await b.close();
    }
  });
});

describe('endings', () => {
  let a;
  let b;

  before(async () => {
    [a, b] = await pairedPages();
  });

  after(async () => {
    await a?.close();
    await b?.close();
  });

  const lastItem = (page, dir) => page.evaluate((d) => {
    const item = Array.from(document.querySelectorAll(`#chat-history .file-message.${d}`)).at(-1);
    return item && { id: item.id, action: item.querySelector('.action-area').textContent, cancelled: item.classList.contains('cancelled') };
  }, dir);
  const waitLastAction = (page, dir, text) => page.waitForFunction(([d, t]) => Array.from(document
    .querySelectorAll(`#chat-history .file-message.${d}`)).at(-1)?.querySelector('.action-area').textContent === t, [dir, text], WAIT);
  const lastGuard = (page) => page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'set_close_guard').at(-1)?.args.reason);

  test('a verified fast file cannot be turned into Cancelled by the other protocol', async () => {
    const bytes = crypto.randomBytes(100000);
    await a.setInputFiles('#file-input', [{ name: 'kept.bin', mimeType: 'application/octet-stream', buffer: bytes }]);
    await waitLastAction(b, 'received', ' Download');
    const { id } = await lastItem(b, 'received');
    await a.evaluate((transferId) => {
      const control = window.__channels.filter((c) => c.label === 'controlChannel' && c.readyState === 'open').at(-1);
      control.send(JSON.stringify({ type: 'file_cancel', transferId }));
      control.send(JSON.stringify({ type: 'text_message', content: 'after the cancel' }));
    }, id.slice('transfer-'.length));
    await b.waitForFunction(() => document.querySelector('#chat-history').lastElementChild.textContent === 'after the cancel',
      null, WAIT);
    assert.deepEqual(await lastItem(b, 'received'), { id, action: ' Download', cancelled: false });
  });

  test('the fast channel closing mid-file ends both items as lost and the close guard no longer names a transfer', async () => {
    // Made in the page: a file large enough to be mid-way whenever the test looks.
    await a.evaluate((mib) => {
      const block = crypto.getRandomValues(new Uint8Array(65536));
      const transfer = new DataTransfer();
      transfer.items.add(new File(Array(mib * 16).fill(block), 'cut.bin'));
      const input = document.getElementById('file-input');
      input.files = transfer.files;
      input.dispatchEvent(new Event('change'));
    }, 400);
    await b.waitForFunction(() => Array.from(document.querySelectorAll('#chat-history .file-message.received')).at(-1)
      ?.querySelector('.file-progress').value >= 1, null, WAIT);
    await a.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'set_close_guard').at(-1)?.args.reason
      === 'a transfer is still running', null, WAIT);
    await b.evaluate(() => window.__channels.filter((c) => c.label === 'fast-transfer').at(-1).close());
    await waitLastAction(a, 'sent', ' The connection was lost.');
    await waitLastAction(b, 'received', ' The connection was lost.');
    // Nothing runs any more (the guard names only the live session); what b received before
    // stays unsaved.
    await a.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'set_close_guard').at(-1)
      ?.args.reason === 'the session with the other person ends', null, WAIT);
    await b.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'set_close_guard').at(-1)
      ?.args.reason === 'a received file was never saved', null, WAIT);
    assert.equal(await lastGuard(a), 'the session with the other person ends');
    // The session goes on; files now take the acknowledged protocol.
    const next = crypto.randomBytes(70000);
    await a.setInputFiles('#file-input', [{ name: 'after.bin', mimeType: 'application/octet-stream', buffer: next }]);
    await waitLastAction(b, 'received', ' Download');
    assert.equal(await b.textContent('#status-message'), 'Session active.');
    assert.deepEqual([...a.errors, ...b.errors], []);
  });
});
