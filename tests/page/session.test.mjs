// Two pages in Chromium meet through the real signaling server: pairing, refused codes,
// chat, file transfer with acknowledgement pacing, cancel, End Session and the peer leaving.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startSignal, startStaticServer } from './harness.mjs';
import { formatFileSize } from '../../src/format.js';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const WAIT = { timeout: 90000 };

let web;
let signal;
let browser;

const statusOf = (page) => page.textContent('#status-message');
const waitStatus = (page, text) => page.waitForFunction(
  (t) => document.getElementById('status-message').textContent === t, text, WAIT);
const isShown = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return el.classList.contains('active') && !el.classList.contains('hidden') && el.offsetParent !== null;
}, id);
const sentLog = (page) => page.evaluate(() => window.__sent);
const binarySizes = async (page) => (await sentLog(page)).filter((m) => m.size !== undefined).map((m) => m.size);
const controlTypes = async (page) => (await sentLog(page))
  .filter((m) => m.text !== undefined && !m.held).map((m) => JSON.parse(m.text).type);

// Both pages keep quiet about faster protocols: the acknowledged protocol is what they speak.
async function newPage() {
  const page = await openPage(browser.context, web.url, { signalingUrl: signal.url, announceProtocols: false });
  await waitStatus(page, 'Ready. Create or join a session.');
  return page;
}

// A creates a code, B joins with it; both end in the connected view.
async function pair(a, b, codeDecoration = (c) => c) {
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  const code = await a.textContent('#session-code-text');
  assert.match(code, /^[0-9]{6}$/);
  await b.fill('#join-code-input', codeDecoration(code));
  await b.click('#join-session-btn');
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
  assert.equal(await isShown(a, 'connected-view'), true);
  assert.equal(await isShown(b, 'setup-view'), false);
}

function fileItem(page, direction, n = -1) {
  return page.evaluate(([dir, index]) => {
    const items = Array.from(document.querySelectorAll(`#chat-history .file-message.${dir}`));
    const item = items.at(index);
    if (!item) return null;
    const progress = item.querySelector('.file-progress');
    return {
      id: item.id,
      name: item.querySelector('.file-name').textContent,
      size: item.querySelector('.file-size').textContent,
      progress: progress.value,
      progressHidden: progress.classList.contains('hidden'),
      action: item.querySelector('.action-area').textContent,
      cancelled: item.classList.contains('cancelled'),
      downloadEnabled: item.querySelector('.download-btn') ? !item.querySelector('.download-btn').disabled : null,
    };
  }, [direction, n]);
}

const waitAction = (page, direction, text, index = -1) => page.waitForFunction(([dir, t, i]) => {
  const item = Array.from(document.querySelectorAll(`#chat-history .file-message.${dir}`)).at(i);
  return item && item.querySelector('.action-area').textContent === t;
}, [direction, text, index], WAIT);

async function download(page, index) {
  const items = page.locator('#chat-history .file-message.received');
  const [dl] = await Promise.all([page.waitForEvent('download', WAIT), items.nth(index).locator('.download-btn').click()]);
  return { name: dl.suggestedFilename(), bytes: fs.readFileSync(await dl.path()) };
}

async function sendFiles(page, files) {
  await page.setInputFiles('#file-input', files.map((f) => ({
    name: f.name, mimeType: f.type ?? 'application/octet-stream', buffer: f.buffer,
  })));
}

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

// Every page file, as the host and the server embed them.
const PAGE_FILES = fs.readdirSync(new URL('../../src/', import.meta.url)).filter((n) => /\.(js|html|css)$/.test(n));
const ELEMENT_IDS = ['app-content', 'setup-view', 'session-ended-notice', 'session-ended-text',
  'show-ended-session-btn', 'dismiss-notice-btn', 'mode-selector', 'select-online-btn', 'select-lan-btn',
  'offline-hint', 'use-lan-btn', 'presence-request', 'presence-request-text', 'presence-accept', 'presence-decline',
  'presence-waiting', 'presence-waiting-text', 'presence-cancel', 'online-mode-view', 'create-session-btn',
  'session-code-display', 'session-code-text', 'copy-code-btn', 'share-link', 'share-link-qr', 'share-link-text',
  'copy-link-btn', 'cancel-code-btn', 'join-code-input', 'join-code-error', 'join-session-btn', 'lan-mode-view',
  'toggle-lan-share-btn', 'lan-sharing-status', 'lan-page-links', 'lan-page-link-list',
  'lan-consent', 'lan-consent-text', 'lan-consent-accept', 'lan-consent-decline', 'lan-user-list', 'lan-join-view',
  'lan-join-title', 'lan-join-name', 'lan-join-ask-btn', 'lan-join-cancel-btn', 'remembered-devices',
  'remembered-online', 'remembered-list', 'auto-accept-verified', 'forget-devices-btn', 'connected-view',
  'chat-container', 'chat-title', 'end-session-btn', 'link-identity', 'peer-name', 'safety-number', 'safety-number-code', 'verified-badge',
  'verify-device-btn', 'safety-number-hint', 'auto-save-setting', 'auto-save-verified', 'identity-warning',
  'identity-warning-text', 'identity-accept-btn', 'identity-end-btn', 'chat-history', 'file-input',
  'select-file-btn', 'folder-input', 'select-folder-btn', 'chat-input', 'send-message-btn', 'session-ended-bar',
  'session-ended-line', 'back-to-setup-btn', 'close-dialog', 'close-dialog-text', 'close-stay-btn',
  'close-anyway-btn', 'drop-overlay', 'drop-overlay-text', 'status-message', 'save-folder', 'save-folder-path',
  'save-folder-btn'];

describe('setup view', () => {
  test('page files are ASCII with CRLF line ends, ids in document order', async () => {
    for (const name of PAGE_FILES) {
      const bytes = fs.readFileSync(new URL(`../../src/${name}`, import.meta.url));
      assert.ok(bytes.every((c) => c < 0x80), `${name} is not ASCII`);
      assert.ok(!/(^|[^\r])\n/.test(bytes.toString('latin1')), `${name} has a bare LF`);
      assert.ok(bytes.toString('latin1').endsWith('\r\n'), `${name} does not end with CRLF`);
    }
    const page = await openPage(browser.context, web.url, { signalingUrl: signal.url });
    assert.deepEqual(await page.$$eval('[id]', (els) => els.map((e) => e.id)), ELEMENT_IDS);
    // "hidden" wins over "active" for views and mode views alike.
    assert.deepEqual(await page.evaluate(() => ['setup-view', 'online-mode-view'].map((id) => {
      const el = document.getElementById(id);
      el.classList.add('active', 'hidden');
      return getComputedStyle(el).display;
    })), ['none', 'none']);
    await page.close();
  });

  test('opens online, reports the connection, and refuses bad codes', async () => {
    const page = await openPage(browser.context, web.url, { signalingUrl: signal.url });
    // The markup's text is replaced at once by the online entry.
    assert.notEqual(await statusOf(page), 'Select a connection mode to begin.');
    await waitStatus(page, 'Ready. Create or join a session.');
    assert.equal(await isShown(page, 'setup-view'), true);
    assert.equal(await isShown(page, 'online-mode-view'), true);
    assert.equal(await page.getAttribute('#select-online-btn', 'class'), 'button-tab active');
    assert.deepEqual(await page.evaluate(() => window.__bridge.calls[0]), { command: 'stop_lan_services', args: {} });

    for (const bad of ['12345', '1234567', '12a456', '', '12 34 5', '123_456', '+123456']) {
      await page.evaluate(() => { document.getElementById('status-message').textContent = ''; });
      await page.fill('#join-code-input', bad);
      await page.click('#join-session-btn');
      assert.equal(await statusOf(page), 'Please enter a valid 6-digit code.', bad);
      assert.equal(await page.isEnabled('#join-session-btn'), true);
      assert.equal(await page.isEnabled('#create-session-btn'), true);
    }

    // A well-formed code that names no room: the server's refusal, buttons back on.
    await page.evaluate(() => { document.getElementById('status-message').textContent = ''; });
    await page.fill('#join-code-input', '  000000 ');
    await page.click('#join-session-btn');
    await page.waitForFunction(() => document.getElementById('status-message').textContent !== '', null, WAIT);
    const refusal = await statusOf(page);
    assert.ok(refusal.length > 0 && refusal !== 'Please enter a valid 6-digit code.', refusal);
    assert.equal(await page.isEnabled('#join-session-btn'), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('join field: Enter joins, blanks, dashes and full-width digits are normalised', async () => {
    // A server of its own: the refusals below count against this address's failed joins.
    const own = await startSignal('public');
    const page = await openPage(browser.context, web.url, { signalingUrl: own.url });
    await waitStatus(page, 'Ready. Create or join a session.');
    // Each reaches the service as 000000, which names no room: the refusal comes back.
    const refusal = 'This code is not active. Ask for a new one.';
    const table = [
      ['000000', refusal], ['000 000', refusal], ['000-000', refusal], [' 00 00 00 ', refusal],
      ['\uff10\uff10\uff10\uff10\uff10\uff10', refusal], ['\uff10\uff10\uff10\u3000\uff10\uff10\uff10', refusal],
      ['000\u2013000', refusal], ['000\uff0d000', refusal], ['\t000000\n', refusal],
      ['000 00', 'Please enter a valid 6-digit code.'], ['000.000', 'Please enter a valid 6-digit code.'],
      ['0000000', 'Please enter a valid 6-digit code.'], ['\u0660\u0660\u0660\u0660\u0660\u0660', 'Please enter a valid 6-digit code.'],
    ];
    for (const [typed, want] of table) {
      await page.evaluate(() => { document.getElementById('status-message').textContent = ''; });
      await page.fill('#join-code-input', typed);
      await page.press('#join-code-input', 'Enter');
      await page.waitForFunction(() => document.getElementById('status-message').textContent !== '', null, WAIT);
      assert.equal(await statusOf(page), want, JSON.stringify(typed));
      await page.waitForFunction(() => !document.getElementById('join-session-btn').disabled, null, WAIT);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
    await own.close();
  });

  test('no signaling server: the failure is reported', async () => {
    const page = await openPage(browser.context, web.url, { signalingUrl: 'http://127.0.0.1:9' });
    await waitStatus(page, 'Could not connect to public server. Trying again...');
    await page.close();
  });

  test('formatFileSize', () => {
    const table = [
      [0, '0 Bytes'], [1, '1 Bytes'], [1023, '1023 Bytes'], [1024, '1 KB'], [1152, '1.13 KB'],
      [1536, '1.5 KB'], [1048575, '1024 KB'], [1048576, '1 MB'], [5368709120, '5 GB'],
      [1024 ** 4 - 1, '1024 GB'], [1024 ** 4, '1 TB'], [1.5 * 1024 ** 4, '1.5 TB'],
    ];
    assert.deepEqual(table.map(([n]) => formatFileSize(n)), table.map(([, text]) => text));
  });
});

describe('a session between two pages', () => {
  let a;
  let b;

  before(async () => {
    a = await newPage();
    b = await newPage();
    await pair(a, b, (code) => ` ${code}  `);
  });

  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('chat both ways: literal markup, blanks kept, Enter and Shift+Enter', async () => {
    await a.fill('#chat-input', '<b>bold</b> & <img src=x onerror=alert(1)>');
    await a.press('#chat-input', 'Enter');
    await b.fill('#chat-input', '  two  blanks  ');
    await b.press('#chat-input', 'Shift+Enter');
    await a.fill('#chat-input', 'by button');
    await a.click('#send-message-btn');
    // Only blanks: nothing goes out and the input keeps them.
    await b.fill('#chat-input', ' \t\u00a0 ');
    await b.press('#chat-input', 'Enter');
    assert.equal(await b.inputValue('#chat-input'), ' \t\u00a0 ');
    assert.equal(await a.inputValue('#chat-input'), '');

    const history = (page) => page.$$eval('#chat-history .chat-message',
      (els) => els.map((e) => [e.className, e.textContent, e.querySelector('.chat-text').children.length]));
    const expectA = [
      ['chat-message sent', '<b>bold</b> & <img src=x onerror=alert(1)>', 0],
      ['chat-message received', '  two  blanks  ', 0],
      ['chat-message sent', 'by button', 0],
    ];
    await b.waitForFunction(() => document.querySelectorAll('#chat-history .chat-message').length === 3, null, WAIT);
    await a.waitForFunction(() => document.querySelectorAll('#chat-history .chat-message').length === 3, null, WAIT);
    assert.deepEqual(await history(a), expectA);
    assert.deepEqual(await history(b), expectA.map(([cls, text, n]) => [
      cls.endsWith('sent') ? 'chat-message received' : 'chat-message sent', text, n]));
    const wire = (await sentLog(b)).filter((m) => m.label === 'controlChannel').map((m) => m.text);
    assert.deepEqual(wire, ['{"type":"text_message","content":"  two  blanks  "}']);
  });

  test('40000 bytes: 32768 then 7232, both bars at 81 in between (as the text says)', async () => {
    const buffer = crypto.randomBytes(40000);
    await b.evaluate(() => { window.__holdAcks = true; });
    const before = (await binarySizes(a)).length;
    await sendFiles(a, [{ name: 'forty.bin', buffer }]);
    await b.waitForFunction(() => window.__sent.some((m) => m.held), null, WAIT);
    assert.deepEqual((await binarySizes(a)).slice(before), [32768]);
    const sent = await fileItem(a, 'sent');
    const received = await fileItem(b, 'received');
    assert.equal(sent.progress, 81);
    assert.equal(received.progress, 81);
    assert.equal(sent.id, received.id);
    assert.match(sent.id, /^transfer-file-[0-9]+$/);
    assert.equal(sent.size, '39.06 KB');
    assert.equal(received.action, ' Receiving...');
    assert.equal(received.downloadEnabled, false);
    await b.evaluate(() => window.__releaseAcks());
    await waitAction(a, 'sent', ' Delivered');
    await waitAction(b, 'received', ' Download');
    assert.deepEqual((await binarySizes(a)).slice(before), [32768, 7232]);
    assert.equal((await fileItem(a, 'sent')).progressHidden, true);
    const got = await download(b, -1);
    assert.equal(got.name, 'forty.bin');
    assert.ok(got.bytes.equals(buffer));
    // Download works again: the object URL is kept.
    assert.ok((await download(b, -1)).bytes.equals(buffer));
  });

  test('32768 bytes go as one message; 0 bytes complete at once', async () => {
    const before = (await binarySizes(a)).length;
    const exact = crypto.randomBytes(32768);
    await sendFiles(a, [{ name: 'exact.bin', buffer: exact }]);
    await waitAction(b, 'received', ' Download');
    await waitAction(a, 'sent', ' Delivered');
    assert.deepEqual((await binarySizes(a)).slice(before), [32768]);
    assert.ok((await download(b, -1)).bytes.equals(exact));

    await sendFiles(b, [{ name: 'empty.txt', type: 'text/plain', buffer: Buffer.alloc(0) }]);
    await waitAction(b, 'sent', ' Delivered');
    await waitAction(a, 'received', ' Download');
    assert.equal((await fileItem(a, 'received')).size, '0 Bytes');
    const empty = await download(a, -1);
    assert.equal(empty.name, 'empty.txt');
    assert.equal(empty.bytes.length, 0);
    assert.equal((await binarySizes(b)).length, 0);
  });

  test('several files at once, both ways at the same time, arrive intact', async () => {
    const fromA = [300000, 1, 70000, 16384].map((n, i) => ({ name: `a${i}.bin`, buffer: crypto.randomBytes(n) }));
    const fromB = [123457, 5].map((n, i) => ({ name: `b${i}.bin`, buffer: crypto.randomBytes(n) }));
    const countA = await b.$$eval('#chat-history .file-message.received', (e) => e.length);
    const countB = await a.$$eval('#chat-history .file-message.received', (e) => e.length);
    await Promise.all([sendFiles(a, fromA), sendFiles(b, fromB)]);
    // Every chosen file shows its item at once, with its own identifier.
    const ids = await a.$$eval('#chat-history .file-message.sent', (els) => els.slice(-4).map((e) => e.id));
    assert.equal(new Set(ids).size, 4);
    for (let i = 0; i < fromA.length; i += 1) await waitAction(b, 'received', ' Download', countA + i);
    for (let i = 0; i < fromB.length; i += 1) await waitAction(a, 'received', ' Download', countB + i);
    for (let i = 0; i < fromA.length; i += 1) {
      const got = await download(b, countA + i);
      assert.equal(got.name, fromA[i].name);
      assert.ok(got.bytes.equals(fromA[i].buffer), fromA[i].name);
    }
    for (let i = 0; i < fromB.length; i += 1) {
      assert.ok((await download(a, countB + i)).bytes.equals(fromB[i].buffer), fromB[i].name);
    }
  });

  test('cancel while waiting for an acknowledgement; the next file is intact', async () => {
    await b.evaluate(() => { window.__holdAcks = true; });
    const before = (await binarySizes(a)).length;
    const typesBefore = (await controlTypes(a)).length;
    await sendFiles(a, [{ name: 'cancelled.bin', buffer: crypto.randomBytes(200000) }]);
    await b.waitForFunction(() => window.__sent.some((m) => m.held), null, WAIT);
    // A second file queued behind it must get none of the first one's bytes.
    const next = crypto.randomBytes(50000);
    await sendFiles(a, [{ name: 'next.bin', buffer: next }]);
    assert.equal(await a.evaluate(() => Array.from(document.querySelectorAll('#chat-history .file-message.sent'))
      .at(-1).querySelector('.file-transfer-stats').textContent), 'Waiting for the files before it');
    await a.locator('#chat-history .file-message.sent').nth(-2).locator('.cancel-btn').click();
    const item = await fileItem(a, 'sent', -2);
    assert.equal(item.action, ' You cancelled Retry');
    assert.equal(item.cancelled, true);
    assert.equal(item.progressHidden, true);
    // The cancel waits for the chunk on its way to be taken by its own file, then goes out.
    assert.equal((await controlTypes(a)).slice(typesBefore).includes('file_cancel'), false);
    await b.evaluate(() => window.__releaseAcks());
    await a.waitForFunction(() => window.__sent.some((m) => m.text && m.text.includes('"file_cancel"')), null, WAIT);
    await waitAction(b, 'received', ' Cancelled by the other person', -2);
    await waitAction(b, 'received', ' Download', -1);
    const received = await fileItem(b, 'received', -2);
    assert.equal(received.cancelled, true);
    assert.equal(await b.evaluate(() => getComputedStyle(
      document.querySelectorAll('#chat-history .file-message.received .file-name')[
        document.querySelectorAll('#chat-history .file-message.received').length - 2]).textDecorationLine), 'line-through');
    // One chunk of the cancelled file went out; the rest are the next file's.
    const sizes = (await binarySizes(a)).slice(before);
    assert.equal(sizes[0], 32768);
    assert.equal(sizes.slice(1).reduce((s, n) => s + n, 0), 50000);
    assert.ok((await download(b, -1)).bytes.equals(next));
  });

  test('a file that can no longer be read cancels its transfer on both pages', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-unreadable-'));
    const file = path.join(dir, 'vanishing.bin');
    fs.writeFileSync(file, crypto.randomBytes(400000));
    try {
      await b.evaluate(() => { window.__holdAcks = true; });
      const typesBefore = (await controlTypes(a)).length;
      await a.setInputFiles('#file-input', file);
      await b.waitForFunction(() => window.__sent.some((m) => m.held), null, WAIT);
      fs.rmSync(file);
      await b.evaluate(() => window.__releaseAcks());
      await waitAction(a, 'sent', ' Cancelled');
      await waitAction(b, 'received', ' Cancelled by the other person');
      assert.ok((await controlTypes(a)).slice(typesBefore).includes('file_cancel'));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('what a peer should not send is ignored', async () => {
    const ackCount = async () => (await controlTypes(a)).filter((t) => t === 'chunk-ack').length;
    const acksBefore = await ackCount();
    const itemsBefore = await a.$$eval('#chat-history > *', (els) => els.length);
    await b.evaluate(() => {
      const open = (label) => window.__channels.filter((c) => c.label === label && c.readyState === 'open').at(-1);
      const control = open('controlChannel');
      for (const text of ['not json', '[1,2]', '"text_message"', 'null', '{"type":"mystery","content":"x"}',
        '{"content":"no type"}', '{"type":"chunk-ack","transferId":"file-1"}', '{"type":"file_cancel","transferId":"file-2"}',
        '{"type":"text_message","content":{"html":"<b>x</b>"}}',
        '{"type":"file_metadata","fileInfo":{"name":"x","size":-1,"type":"","transferId":"file-3"},"transferId":"file-3"}']) {
        window.__rawSend(control, text);
      }
      // No unfinished incoming file on the other side: dropped without an acknowledgement.
      window.__rawSend(open('dataChannel'), new ArrayBuffer(10));
      window.__rawSend(control, '{"content":"last","type":"text_message","extra":1}');
    });
    await a.waitForFunction(() => document.querySelector('#chat-history').lastElementChild.textContent === 'last', null, WAIT);
    assert.equal(await a.$$eval('#chat-history > *', (els) => els.length), itemsBefore + 1);
    assert.equal(await ackCount(), acksBefore);
    assert.equal(await statusOf(a), 'Session active.');
  });

  test('End Session mid-transfer: both pages back to setup, transfers cancelled, chat kept', async () => {
    await b.evaluate(() => { window.__holdAcks = true; });
    await sendFiles(a, [{ name: 'interrupted.bin', buffer: crypto.randomBytes(100000) }]);
    await b.waitForFunction(() => window.__sent.some((m) => m.held && m.text.includes('chunk-ack')), null, WAIT);
    const chatBefore = await a.$$eval('#chat-history > *', (els) => els.length);
    await a.click('#end-session-btn');
    await Promise.all([waitStatus(a, 'Ready. Create or join a session.'), waitStatus(b, 'Ready. Create or join a session.')]);
    for (const page of [a, b]) {
      assert.equal(await isShown(page, 'setup-view'), true);
      assert.equal(await isShown(page, 'connected-view'), false);
      assert.equal(await page.isHidden('#session-code-display'), true);
      assert.equal(await page.isEnabled('#create-session-btn'), true);
    }
    assert.equal((await fileItem(a, 'sent')).action, ' Cancelled: the session ended');
    assert.equal((await fileItem(b, 'received')).action, ' Cancelled: the session ended');
    // The history stays, closed by a line that says which session ended.
    assert.equal(await a.$$eval('#chat-history > *', (els) => els.length), chatBefore + 1);
    assert.match(await a.textContent('#chat-history > .session-divider:last-child'),
      /^Session with the other device ended at /);
    await b.evaluate(() => window.__releaseAcks());

    // A new session on the same pages works, and the old items are still there.
    await pair(b, a);
    const buffer = crypto.randomBytes(20000);
    await sendFiles(a, [{ name: 'after.bin', buffer }]);
    await waitAction(b, 'received', ' Download');
    assert.ok((await download(b, -1)).bytes.equals(buffer));
    assert.ok(await a.$$eval('#chat-history > *', (els) => els.length) > chatBefore);

    // The first link's channels reporting close or messages late change nothing now.
    for (const page of [a, b]) {
      await page.evaluate(() => {
        const old = window.__channels.filter((c) => c.readyState === 'closed');
        for (const c of old) c.dispatchEvent(new MessageEvent('message', { data: '{"type":"text_message","content":"stale"}' }));
        for (const c of old) c.dispatchEvent(new Event('close'));
      });
    }
    await a.waitForTimeout(300);
    for (const page of [a, b]) {
      assert.equal(await statusOf(page), 'Session active.');
      assert.equal(await isShown(page, 'connected-view'), true);
      assert.equal(await page.$$eval('.chat-message', (els) => els.filter((e) => e.textContent === 'stale').length), 0);
    }
    await a.fill('#chat-input', 'still here');
    await a.press('#chat-input', 'Enter');
    await b.waitForFunction(() => document.querySelector('#chat-history').lastElementChild.textContent === 'still here', null, WAIT);
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  });

  test('a link that drops mid-transfer: both pages say the connection was lost and what it cut off', async () => {
    await b.evaluate(() => { window.__holdAcks = true; });
    await sendFiles(a, [{ name: 'cut-off.bin', buffer: crypto.randomBytes(100000) }]);
    await b.waitForFunction(() => window.__sent.some((m) => m.held && m.text.includes('chunk-ack')), null, WAIT);
    // The channels go without a goodbye and without word from the service.
    await b.evaluate(() => { for (const c of window.__channels) c.close(); });
    const lost = 'The connection to the other person was lost. 1 transfer was interrupted.';
    for (const page of [a, b]) {
      await page.waitForFunction((t) => document.getElementById('session-ended-text').textContent === t
        && !document.getElementById('session-ended-notice').classList.contains('hidden'), lost, WAIT);
      await waitStatus(page, 'Ready. Create or join a session.');
    }
    // The notice stays until dismissed; the ended history is there behind it.
    await a.click('#show-ended-session-btn');
    assert.equal(await isShown(a, 'connected-view'), true);
    assert.equal(await a.textContent('#session-ended-line'), lost);
    assert.equal(await a.isHidden('#chat-input'), true);
    assert.equal((await fileItem(a, 'sent')).action, ' Cancelled: the session ended');
    await a.click('#back-to-setup-btn');
    await a.click('#dismiss-notice-btn');
    assert.equal(await a.isHidden('#session-ended-notice'), true);
    await b.evaluate(() => window.__releaseAcks());
    await pair(b, a);
    assert.equal(await b.isHidden('#session-ended-notice'), true);
  });

  test('the peer closing its window returns the other page to the setup view', async () => {
    await b.close();
    b = null;
    await waitStatus(a, 'Ready. Create or join a session.');
    assert.equal(await isShown(a, 'setup-view'), true);
    assert.equal(await a.textContent('#session-ended-text'), 'The other person closed the app, which ended the session.');
    assert.equal(await a.textContent('#session-code-text') !== null, true);
  });
});

describe('recovery', () => {
  test('server down, then back: the page says so, keeps Create usable and reconnects by itself', async () => {
    const own = await startSignal('public');
    const page = await openPage(browser.context, web.url, { signalingUrl: own.url });
    await waitStatus(page, 'Ready. Create or join a session.');
    await page.click('#create-session-btn');
    await waitStatus(page, 'Code created...');
    await own.close();
    // The code named a room on the server that went: it is not shown any more.
    await waitStatus(page, 'Could not connect to public server. Trying again...');
    assert.equal(await page.isHidden('#session-code-display'), true);
    assert.equal(await page.textContent('#session-code-text'), '');
    await page.click('#create-session-btn');
    assert.equal(await page.isEnabled('#create-session-btn'), true);
    assert.equal(await page.isEnabled('#join-session-btn'), true);
    await waitStatus(page, 'Could not connect to public server. Trying again...');

    const back = await startSignal('public', own.port);
    try {
      await page.waitForFunction(() => document.getElementById('status-message').textContent
        === 'Ready. Create or join a session.', null, { timeout: 40000 });
      await page.click('#create-session-btn');
      await waitStatus(page, 'Code created...');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await back.close();
    }
  });

  test('a peer link that cannot open ends on both pages with a notice', async () => {
    const [a, b] = [await newPage(), await newPage()];
    try {
      // No candidate reaches the other side: ICE never finds a path.
      for (const page of [a, b]) {
        await page.evaluate(() => { RTCPeerConnection.prototype.addIceCandidate = () => Promise.resolve(); });
      }
      await a.click('#create-session-btn');
      await waitStatus(a, 'Code created...');
      await b.fill('#join-code-input', await a.textContent('#session-code-text'));
      await b.press('#join-code-input', 'Enter');
      await waitStatus(b, 'Connecting to the other device...');
      const text = 'Could not reach the other device directly. A firewall or network setting may block '
        + 'direct connections; try another network.';
      for (const page of [a, b]) {
        await page.waitForFunction((t) => document.getElementById('session-ended-text').textContent === t
          && !document.getElementById('session-ended-notice').classList.contains('hidden'), text, { timeout: 40000 });
        await waitStatus(page, 'Ready. Create or join a session.');
        assert.equal(await isShown(page, 'setup-view'), true);
        assert.equal(await page.isEnabled('#create-session-btn'), true);
        assert.equal(await page.isHidden('#show-ended-session-btn'), true);
        assert.equal(await page.inputValue('#join-code-input'), '');
      }
      assert.deepEqual([...a.errors, ...b.errors], []);
    } finally {
      await a.close();
      await b.close();
    }
  });
});
