// Files dropped on the window: an overlay while they are dragged over it; in a session they go
// as if chosen in the dialog, outside one the page says why nothing happens. The drag events
// are the page's own, with a DataTransfer made in the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startSignal, startStaticServer, waitStatus } from './harness.mjs';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const WAIT = { timeout: 90000 };

let web;
let signal;
let browser;

const overlay = (page) => page.evaluate(() => {
  const element = document.getElementById('drop-overlay');
  return element.classList.contains('hidden') ? null : element.textContent.trim();
});

// Drags `files` ({ name, text }) over the window, and drops them when `drop` is set.
function drag(page, files, drop) {
  return page.evaluate(([list, dropIt]) => {
    const data = new DataTransfer();
    for (const f of list) data.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    const fire = (type) => document.getElementById('chat-history').dispatchEvent(
      new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    fire('dragenter');
    const overCancelled = !fire('dragover');
    if (dropIt) fire('drop');
    return overCancelled;
  }, [files, drop]);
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

test('dropped files go in a session; outside one the page says why nothing happens', async () => {
  const a = await openPage(browser.context, web.url, { signalingUrl: signal.url });
  const b = await openPage(browser.context, web.url, { signalingUrl: signal.url });
  for (const page of [a, b]) await waitStatus(page, 'Ready. Create or join a session.');

  // Outside a session: the overlay says so, the drop is refused in words, and the webview is
  // never left to open the file itself.
  assert.equal(await drag(a, [{ name: 'early.txt', text: 'x' }], false), true);
  assert.equal(await overlay(a), 'Files and folders can be sent only during a session');
  await drag(a, [{ name: 'early.txt', text: 'x' }], true);
  assert.equal(await overlay(a), null);
  await waitStatus(a, 'Nothing was sent: files can be sent only during a session.');

  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([a, b].map((p) => waitStatus(p, 'Session active.')));

  await drag(a, [{ name: 'one.txt', text: 'first' }], false);
  assert.equal(await overlay(a), 'Drop files or folders here to send them');
  // Leaving the window takes the overlay away.
  await a.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(['x'], 'x.txt'));
    window.dispatchEvent(new DragEvent('dragleave', { dataTransfer: data }));
  });
  assert.equal(await overlay(a), null);

  await drag(a, [{ name: 'one.txt', text: 'first' }, { name: 'two.txt', text: 'second file' }], true);
  assert.equal(await overlay(a), null);
  await b.waitForFunction(() => document.querySelectorAll('#chat-history .file-message.received').length === 2,
    null, WAIT);
  assert.deepEqual(await b.$$eval('#chat-history .file-message.received .file-name', (els) => els.map((e) => e.textContent)),
    ['one.txt', 'two.txt']);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.close();
  await b.close();
});

// Drops `names` on `page` the moment its status says the session is active, and gives back their
// items as they are right after the drop: [name, stats text, still preparing].
function dropWhenActive(page, names) {
  return page.evaluate((list) => new Promise((resolve) => {
    const status = document.getElementById('status-message');
    new MutationObserver((records, observer) => {
      if (status.textContent !== 'Session active.') return;
      observer.disconnect();
      const data = new DataTransfer();
      for (const name of list) data.items.add(new File([`${name} body`], name, { type: 'text/plain' }));
      document.getElementById('chat-history').dispatchEvent(
        new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
      const items = Array.from(document.querySelectorAll('#chat-history .file-message.sent'))
        .filter((e) => list.includes(e.querySelector('.file-name').textContent));
      resolve(items.map((e) => [e.querySelector('.file-name').textContent, e.querySelector('.file-transfer-stats').textContent,
        e.classList.contains('preparing')]));
    }).observe(status, { childList: true, characterData: true, subtree: true });
  }), names);
}

// b names no protocols: a gives it a moment to do so before files go.
// The sender's wait for the silent peer's protocol list (2 s) is stretched to 30 s, so that a
// busy machine still acts on the files while they wait.
function stretchGrace() {
  const later = window.setTimeout;
  window.setTimeout = (fn, ms, ...rest) => later(fn, ms === 2000 ? 30000 : ms, ...rest);
}

async function pairSilentPeer() {
  const a = await openPage(browser.context, web.url, { signalingUrl: signal.url });
  await a.evaluate(stretchGrace);
  const b = await openPage(browser.context, web.url, { signalingUrl: signal.url, announceProtocols: false });
  for (const page of [a, b]) await waitStatus(page, 'Ready. Create or join a session.');
  return [a, b];
}

async function join(a, b) {
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
}

const sentItems = (page) => page.$$eval('#chat-history > *', (els) => els.map((e) => [e.className, e.textContent.trim()]));

// A file dropped meanwhile shows its item at once; the transfer's item later takes its place.
test('a file dropped while the link is still settling shows "Preparing..." at once, in its place', async () => {
  const [a, b] = await pairSilentPeer();
  const shown = dropWhenActive(a, ['early.txt']);
  await join(a, b);
  assert.deepEqual(await shown, [['early.txt', 'Preparing...', true]]);
  // Said while the file still waits: the file's item stays above it.
  await a.fill('#chat-input', 'sent after the drop');
  await a.click('#send-message-btn');
  assert.equal(await a.evaluate(() => document.querySelector('#chat-history > .chat-message.sent')
    ?.previousElementSibling?.classList.contains('preparing')), true);
  await b.waitForFunction(() => document.querySelector('#chat-history .file-message.received .download-btn:not([disabled])'),
    null, WAIT);
  const history = await sentItems(a);
  assert.equal(history.length, 2);
  assert.equal(history[0][0], 'file-message sent');
  assert.match(history[0][1], /^early\.txt/);
  assert.deepEqual(history[1], ['chat-message sent', 'sent after the drop']);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.close();
  await b.close();
});

test('a preparing file cancelled is never sent; one whose session ends first says so', async () => {
  const [a, b] = await pairSilentPeer();
  let shown = dropWhenActive(a, ['kept.txt', 'dropped.txt']);
  await join(a, b);
  assert.deepEqual(await shown, [['kept.txt', 'Preparing...', true], ['dropped.txt', 'Preparing...', true]]);
  await a.locator('#chat-history .file-message.preparing').nth(1).locator('.cancel-btn').click();
  await b.waitForFunction(() => document.querySelector('#chat-history .file-message.received .download-btn:not([disabled])'),
    null, WAIT);
  // Long enough for a second file to have followed the first.
  await a.waitForTimeout(1000);
  assert.deepEqual(await b.$$eval('#chat-history .file-message.received .file-name', (els) => els.map((e) => e.textContent)),
    ['kept.txt']);
  const ended = await sentItems(a);
  assert.equal(ended.length, 2);
  assert.equal(ended[0][0], 'file-message sent');
  assert.deepEqual(ended[1], ['file-message sent cancelled', 'dropped.txt16 Bytes You cancelled']);

  await a.click('#end-session-btn');
  await waitStatus(b, 'Ready. Create or join a session.');
  await waitStatus(a, 'Ready. Create or join a session.');
  shown = dropWhenActive(a, ['late.txt']);
  await join(a, b);
  assert.deepEqual(await shown, [['late.txt', 'Preparing...', true]]);
  await a.click('#end-session-btn');
  await a.click('#show-ended-session-btn');
  assert.deepEqual((await sentItems(a)).filter(([className]) => className.startsWith('file-message')).at(-1), ['file-message sent failed', 'late.txt13 Bytes Not sent: the session ended first.']);
  assert.equal(await a.evaluate(() => window.__sent.some((m) => m.text?.includes('late.txt'))), false);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.close();
  await b.close();
});
