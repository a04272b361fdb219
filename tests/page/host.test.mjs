// The main flow in two real host windows under the current DISPLAY, driven through the
// DevTools protocol: code, join, chat both ways, and a file that lands in the receiver's
// Downloads folder with identical bytes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  chooseFiles, lastReceived, launchHost, pairHosts, say, sendFile, waitFor,
} from '../lib/host.mjs';
import { startSignal } from './harness.mjs';

const hosts = [];
let signal = null;

const js = (value) => JSON.stringify(value);
const status = (host) => host.evaluate("document.getElementById('status-message').textContent");
const waitStatus = (host, text) => host.waitFor(
  `document.getElementById('status-message').textContent === ${js(text)}`, { timeout: 45000 });

// The desktop's browser, as the second window finds it on its PATH: it writes down what it
// was handed and opens nothing.
let openerLog = null;
function fakeBrowser() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-opener-'));
  openerLog = path.join(dir, 'opened.txt');
  const script = path.join(dir, 'xdg-open');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openerLog}'\n`, { mode: 0o755 });
  return { PATH: `${dir}:${process.env.PATH}` };
}

before(async () => {
  // A server of the test's own on a port the system chose, handed to both windows.
  signal = await startSignal('public');
  const args = ['--signaling-url', signal.url];
  hosts.push(await launchHost({ args }), await launchHost({ args, env: fakeBrowser() }));
});

after(async () => {
  for (const host of hosts) await host.close();
  await signal?.close();
  if (openerLog) fs.rmSync(path.dirname(openerLog), { recursive: true, force: true });
});

test('two host windows: code, join, chat, and a file into Downloads', async () => {
  const [a, b] = hosts;
  assert.equal(await a.evaluate('window.isSecureContext'), true);
  assert.match(await pairHosts(a, b), /^[0-9]{6}$/);

  await say(a, 'hello from <a>');
  await waitFor(async () => (await lastReceived(b)) === 'hello from <a>', { what: 'chat at b' });
  await say(b, '  and back  ');
  await waitFor(async () => (await lastReceived(a)) === '  and back  ', { what: 'chat at a' });

  const bytes = crypto.randomBytes(3 * 1024 * 1024 + 12345);
  assert.ok((await sendFile(a, b, 'holiday photos.bin', bytes)).equals(bytes), 'downloaded bytes differ');
  await a.waitFor("document.querySelector('#chat-history .file-message.sent .file-status-text.completed') !== null");

  // Ending on one side brings both back to a fresh online setup.
  await b.evaluate("document.getElementById('end-session-btn').click()");
  await Promise.all([waitStatus(a, 'Ready. Create or join a session.'), waitStatus(b, 'Ready. Create or join a session.')]);
  assert.equal(await status(a), 'Ready. Create or join a session.');
});

test('a link in a received message opens in the desktop\'s browser on a click; other schemes stay text', async () => {
  const [a, b] = hosts;
  await pairHosts(a, b);
  const url = 'https://example.org/docs/page?q=1&x=2#part';
  await say(a, `the notes: ${url}, not javascript:alert(1)`);
  const link = "Array.from(document.querySelectorAll('#chat-history .chat-message.received')).pop()";
  await b.waitFor(`${link}?.querySelector('a')?.getAttribute('href') === ${js(url)}`);
  assert.deepEqual(await b.evaluate(`Array.from(${link}.querySelectorAll('a'), (e) => e.textContent)`), [url]);
  assert.equal(fs.existsSync(openerLog), false);
  // A real click at the link, as a person makes it.
  await b.cdp.send('Page.bringToFront');
  const at = await b.evaluate(`(() => { const r = ${link}.querySelector('a').getBoundingClientRect();
    return { x: r.x + 5, y: r.y + r.height / 2 }; })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await b.cdp.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
  }
  await waitFor(() => fs.existsSync(openerLog) && fs.readFileSync(openerLog, 'utf8') === `${url}\n`,
    { what: 'the browser handed the link' });
  assert.equal(await b.evaluate('location.href'), 'dropwave://app/index.html');
  await b.evaluate("document.getElementById('end-session-btn').click()");
  await Promise.all([waitStatus(a, 'Ready. Create or join a session.'), waitStatus(b, 'Ready. Create or join a session.')]);
});

// Where the window's parts are: the page must never scroll, the status line and the input
// must stay inside the window, and the history scrolls within its card.
const LAYOUT = `(() => {
  const rect = (id) => document.getElementById(id).getBoundingClientRect();
  const history = document.getElementById('chat-history');
  const status = rect('status-message');
  return {
    pageScrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
    statusInside: status.top >= 0 && status.bottom <= innerHeight && status.height > 0,
    inputInside: rect('chat-input').bottom <= innerHeight,
    historyHeight: history.clientHeight,
    historyScrolls: history.scrollHeight > history.clientHeight,
    atEnd: history.scrollTop + history.clientHeight >= history.scrollHeight - 2,
  };
})()`;

// The contrast ratio between an element's text colour and its own background colour.
const CONTRAST = `((selector) => {
  const element = document.querySelector(selector);
  const rgb = (text) => text.match(/[0-9.]+/g).slice(0, 3).map((v) => Number(v) / 255);
  const lum = (c) => {
    const [r, g, b] = c.map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const style = getComputedStyle(element);
  const [x, y] = [lum(rgb(style.color)), lum(rgb(style.backgroundColor))];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
})`;

test('Copy says "Copied" for a moment; keyboard focus is visible', async () => {
  const [a] = hosts;
  await a.evaluate("document.getElementById('select-online-btn').click()");
  await waitStatus(a, 'Ready. Create or join a session.');

  // Tab moves the focus by keyboard: each focused control shows a ring (inputs ease into
  // their focused look, so the ring is there once the transition has run).
  await a.cdp.send('Page.bringToFront');
  await a.evaluate('document.activeElement.blur(); true');
  for (let i = 0; i < 2; i++) {
    await a.cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
    await a.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
    await a.waitFor(`(() => { const s = getComputedStyle(document.activeElement);
      return ['BUTTON', 'INPUT'].includes(document.activeElement.tagName) && s.outlineStyle === 'solid'
        && parseFloat(s.outlineWidth) === 2; })()`, { timeout: 5000 });
  }

  await a.evaluate("document.getElementById('create-session-btn').click()");
  await waitStatus(a, 'Code created...');
  // A real click at the button, as a person makes it.
  const at = await a.evaluate(`(() => { const r = document.getElementById('copy-code-btn').getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await a.cdp.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
  }
  await a.waitFor("document.querySelector('.code-box .copy-note')?.textContent === 'Copied'");
  await a.waitFor("document.querySelector('.code-box .copy-note') === null");
});

test('the connected view fits the window with a long history; an ending leaves a notice and the files', async () => {
  const [a, b] = hosts;
  await pairHosts(a, b);
  // An empty session: the history fills the card instead of a thin strip.
  const empty = await a.evaluate(LAYOUT);
  assert.equal(empty.pageScrolls, false);
  assert.ok(empty.historyHeight > 300, `history only ${empty.historyHeight}px high`);

  await a.evaluate(`for (let i = 0; i < 200; i++) {
    document.getElementById('chat-input').value = 'message ' + i + ' ' + 'words '.repeat(i % 30);
    document.getElementById('send-message-btn').click();
  } true`);
  const files = [];
  for (let i = 0; i < 20; i++) {
    files.push(path.join(a.home, `item-${i}.txt`));
    // Text, as the name says: Open is offered only where the contents agree with the name.
    fs.writeFileSync(files[i], 'plain text '.repeat(100).slice(0, 1000 + i));
  }
  await chooseFiles(a, files);
  await b.waitFor(`document.querySelectorAll('#chat-history .chat-message.received').length >= 200
    && document.querySelectorAll('#chat-history .download-btn:not([disabled])').length >= 20`, { timeout: 60000 });
  await a.waitFor("document.querySelectorAll('#chat-history .file-status-text.completed').length >= 20", { timeout: 60000 });
  // States on the blue of sent items read at a contrast of at least 4.5:1.
  assert.ok(await a.evaluate(`${CONTRAST}('#chat-history .file-message.sent .file-status-text.completed')`) >= 4.5);
  for (const host of [a, b]) {
    const got = await host.evaluate(LAYOUT);
    assert.deepEqual(got, { ...got, pageScrolls: false, statusInside: true, inputInside: true, historyScrolls: true,
      atEnd: true });
    assert.ok(got.historyHeight > 300, `history only ${got.historyHeight}px high`);
  }

  // b ends: both pages say who ended it, and a can still read the history and save a file.
  await b.evaluate("document.getElementById('end-session-btn').click()");
  const notice = "document.getElementById('session-ended-notice')";
  await a.waitFor(`!${notice}.classList.contains('hidden')
    && document.getElementById('session-ended-text').textContent === 'The other person ended the session.'`);
  assert.equal(await b.evaluate("document.getElementById('session-ended-text').textContent"), 'You ended the session.');
  await waitStatus(a, 'Ready. Create or join a session.');
  await a.evaluate("document.getElementById('show-ended-session-btn').click()");
  const ended = await a.evaluate(`({ ...${LAYOUT.replace("rect('chat-input').bottom", "rect('back-to-setup-btn').bottom")},
    line: document.getElementById('session-ended-line').textContent,
    sent: document.querySelectorAll('#chat-history .chat-message.sent').length })`);
  assert.deepEqual(ended, { ...ended, pageScrolls: false, statusInside: true, inputInside: true,
    line: 'The other person ended the session.' });
  assert.ok(ended.sent >= 200, JSON.stringify(ended));
  await b.evaluate("document.getElementById('show-ended-session-btn').click()");
  assert.ok(await b.evaluate("document.querySelectorAll('#chat-history .file-message.received').length") >= 20);
  await b.evaluate(`Array.from(document.querySelectorAll('#chat-history .download-btn')).pop().click(); true`);
  const saved = path.join(b.home, 'Downloads', 'item-19.txt');
  await waitFor(() => fs.existsSync(saved) && fs.statSync(saved).size === 1019, { what: saved });
  await b.evaluate("document.getElementById('back-to-setup-btn').click()");
  assert.equal(await b.evaluate("document.getElementById('setup-view').classList.contains('active')"), true);
  assert.equal(await b.evaluate("document.scrollingElement.scrollHeight <= innerHeight"), true);
});

const call = (command, args) => `window.dropwaveHost.invoke(${js(command)}, ${js(args)})
  .then((v) => ({ ok: v }), (e) => ({ err: e }))`;

// The way a window manager's close button asks a window to close. The title may lead with a
// count of unread arrivals.
function closeWindow(host) {
  const ids = execFileSync('xdotool', ['search', '--all', '--pid', String(host.child.pid), '--name',
    '^(\\([0-9]+\\) )?Kestrovane Dropwave$'], { encoding: 'utf8' }).trim().split('\n');
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'lib', 'wm_close.py');
  for (const id of ids) execFileSync('python3', [script, id]);
}

test('a saved file says where it went; closing with unsaved files asks inside the window', async () => {
  const b = hosts[1];
  const saved = path.join(b.home, 'Downloads', 'item-19.txt');
  // The full path for the host's commands; the short one, under the home folder, for people.
  await b.waitFor(`Array.from(document.querySelectorAll('.file-saved-to')).some((e) => e.dataset.path === ${js(saved)}
    && e.textContent === 'Saved to ~/Downloads/item-19.txt')`);
  // The document's item (a received .bin before it gets only Show in folder).
  assert.deepEqual(await b.evaluate(`Array.from(Array.from(document.querySelectorAll('.file-saved'))
    .find((e) => e.querySelector('.file-saved-to').dataset.path === ${js(saved)}).querySelectorAll('button'))
    .map((e) => e.textContent)`), [' Open', ' Show in folder']);

  // The commands take only files this window saved, with the usual argument checks.
  const cases = [
    ['open_download', {}, 'invalid args `path` for command `open_download`: command open_download missing required key path'],
    ['open_download', { path: 5 }, 'invalid args `path` for command `open_download`: invalid type: integer `5`, expected a string'],
    ['open_download', { path: '/etc/passwd' }, 'path `/etc/passwd` is not a file this window saved'],
    ['open_download', { path: `${saved}/../../.bashrc` }, `path \`${saved}/../../.bashrc\` is not a file this window saved`],
    ['show_download_in_folder', { path: null }, 'invalid args `path` for command `show_download_in_folder`: invalid type: null, expected a string'],
    ['show_download_in_folder', { path: path.join(b.home, 'Downloads') }, `path \`${path.join(b.home, 'Downloads')}\` is not a file this window saved`],
    ['set_close_guard', {}, 'invalid args `reason` for command `set_close_guard`: command set_close_guard missing required key reason'],
  ];
  for (const [command, args, err] of cases) {
    assert.deepEqual(await b.evaluate(call(command, args)), { err }, `${command} ${js(args)}`);
  }

  // 19 received files were never saved: the close button asks first, inside the page.
  const dialogShown = "!document.getElementById('close-dialog').classList.contains('hidden')";
  closeWindow(b);
  await b.waitFor(dialogShown);
  assert.equal(await b.evaluate("document.getElementById('close-dialog-text').textContent"),
    'Close the window? 19 received files were never saved.');
  await b.evaluate("document.getElementById('close-stay-btn').click()");
  assert.equal(await b.evaluate(dialogShown), false);
  assert.equal(b.child.exitCode, null);
  closeWindow(b);
  await b.waitFor(dialogShown);
  // The click closes the window, which may drop the DevTools link before the click's own answer.
  await b.evaluate("setTimeout(() => document.getElementById('close-anyway-btn').click(), 0); true");
  assert.deepEqual(await b.exited, { code: 0, signal: null });
});
