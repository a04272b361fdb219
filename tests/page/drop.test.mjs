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
