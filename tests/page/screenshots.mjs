// Captures the page at the window's size for visual review: the online and LAN setup views
// (with the server unreachable, and nobody found), a session with chat and file items, a saved
// file, the question before closing, a long history, and an ended session with its notice.
//   node tests/page/screenshots.mjs [output-dir] [light|dark]   (needs DROPWAVE_BUILD_DIR with dropwave-signal)
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, startSignal, startStaticServer } from './harness.mjs';

const out = path.resolve(process.argv[2] || 'screenshots');
const colorScheme = process.argv[3] || 'light';
fs.mkdirSync(out, { recursive: true });
const WAIT = { timeout: 15000 };
const waitStatus = (page, text) => page.waitForFunction(
  (t) => document.getElementById('status-message').textContent === t, text, WAIT);

const web = await startStaticServer();
const signal = await startSignal('public');
const browser = await launchBrowser();
try {
  const open = async () => {
    // The acknowledged protocol, whose acknowledgements the script holds back to show items mid-way.
    const page = await openPage(browser.context, web.url, { signalingUrl: signal.url, announceProtocols: false });
    await page.setViewportSize({ width: 900, height: 750 });
    await page.emulateMedia({ colorScheme });
    await waitStatus(page, 'Ready. Create or join a session.');
    return page;
  };
  const a = await open();
  const b = await open();
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await a.evaluate(() => document.fonts.ready);
  await a.screenshot({ path: path.join(out, 'setup-online.png') });

  await b.click('#select-lan-btn');
  await b.evaluate(() => {
    window.__emitHostEvent('peer-found', { name: 'Study laptop', host: '192.168.1.20', port: 3004 });
    window.__emitHostEvent('peer-found', { name: 'Kitchen <PC>', host: '192.168.1.21', port: 3004 });
  });
  await b.hover('#lan-user-list .lan-user-item');
  await b.screenshot({ path: path.join(out, 'setup-lan.png') });
  await b.click('#select-online-btn');
  await waitStatus(b, 'Ready. Create or join a session.');

  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
  for (const [page, text] of [[a, 'Hi! Sending the notes now. \u{1F44B}\u{1F4C4}'], [b, 'Great, <thanks>   a lot. \u8C22\u8C22 \u3042\u308A\u304C\u3068\u3046'],
    [a, 'A longer message that wraps over more than one line, to see the bubble width limit at work here.']]) {
    await page.fill('#chat-input', text);
    await page.press('#chat-input', 'Enter');
  }
  await a.waitForFunction(() => document.querySelectorAll('.chat-message').length === 3, null, WAIT);
  await a.screenshot({ path: path.join(out, 'session-chat.png') });
  await a.setInputFiles('#file-input', [
    { name: 'notes.txt', mimeType: 'text/plain', buffer: crypto.randomBytes(1152) },
    { name: 'holiday-photos.zip', mimeType: 'application/zip', buffer: crypto.randomBytes(3 * 1024 * 1024) },
  ]);
  await b.waitForFunction(() => document.querySelectorAll('.download-btn:not([disabled])').length === 2, null, WAIT);
  await b.evaluate(() => { window.__holdAcks = true; });
  await a.setInputFiles('#file-input', [{ name: 'big-video.mp4', mimeType: 'video/mp4', buffer: crypto.randomBytes(400000) }]);
  await b.waitForFunction(() => window.__sent.some((m) => m.held), null, WAIT);
  await a.evaluate(() => { window.__holdAcks = true; });
  await b.setInputFiles('#file-input', [{ name: 'draft.pdf', mimeType: 'application/pdf', buffer: crypto.randomBytes(500000) }]);
  await b.waitForFunction(() => window.__sent.filter((m) => m.size).length > 0, null, WAIT);
  await b.locator('#chat-history .file-message.sent .cancel-btn').last().click();
  await a.waitForFunction(() => window.__sent.some((m) => m.held), null, WAIT);
  await b.waitForFunction(() => document.querySelector('.file-message.sent.cancelled'), null, WAIT);
  await a.screenshot({ path: path.join(out, 'session-sender.png') });
  await b.screenshot({ path: path.join(out, 'session-receiver.png') });

  // The receiver saved a file (the host reports where) and is asked before closing.
  await b.evaluate(() => {
    const item = document.querySelector('#chat-history .file-message.received');
    window.__emitHostEvent('download-saved', { url: item.dataset.downloadUrl, name: 'notes.txt',
      path: '/home/user/Downloads/notes.txt', canOpen: true });
  });
  await b.waitForFunction(() => document.querySelector('.file-saved-to'), null, WAIT);
  await b.evaluate(() => document.querySelector('.file-saved').scrollIntoView());
  await b.screenshot({ path: path.join(out, 'file-saved.png') });
  await b.evaluate(() => window.__emitHostEvent('close-requested', { reason: '' }));
  await b.waitForFunction(() => !document.getElementById('close-dialog').classList.contains('hidden'), null, WAIT);
  await b.screenshot({ path: path.join(out, 'close-confirm.png') });
  await b.click('#close-stay-btn');

  // A long history scrolls inside its card; the status line stays in the window.
  await b.evaluate(() => { window.__releaseAcks(); });
  await a.evaluate(() => { window.__releaseAcks(); });
  await a.evaluate(() => {
    for (let i = 0; i < 60; i++) {
      document.getElementById('chat-input').value = `Message ${i} of a long conversation`;
      document.getElementById('send-message-btn').click();
    }
  });
  await b.waitForFunction(() => document.querySelectorAll('.chat-message.received').length >= 62, null, WAIT);
  await b.screenshot({ path: path.join(out, 'session-long-history.png') });

  // b ends the session: each page says who ended it; a looks back at the ended session.
  await b.click('#end-session-btn');
  await waitStatus(a, 'Ready. Create or join a session.');
  await waitStatus(b, 'Ready. Create or join a session.');
  await a.screenshot({ path: path.join(out, 'ended-notice.png') });
  await a.click('#show-ended-session-btn');
  await a.screenshot({ path: path.join(out, 'ended-session.png') });
  await a.click('#back-to-setup-btn');

  // The public server cannot be reached: the page says so and keeps trying.
  const offline = await openPage(browser.context, web.url, { signalingUrl: 'http://127.0.0.1:9' });
  await offline.setViewportSize({ width: 900, height: 750 });
  await offline.emulateMedia({ colorScheme });
  await waitStatus(offline, 'Could not connect to public server. Trying again...');
  await offline.screenshot({ path: path.join(out, 'setup-offline.png') });
  // The LAN list while nobody has been found for a while.
  await offline.click('#select-lan-btn');
  await offline.waitForFunction(() => document.querySelector('#lan-user-list .placeholder-text').textContent
    .startsWith('Nobody'), null, WAIT);
  await offline.screenshot({ path: path.join(out, 'setup-lan-nobody.png') });
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await signal.close();
  await web.close();
}
