// Browsers with nothing installed, against the page a real dropwave-signal serves: Chromium and
// Firefox each join a real app window by the window's link and the window joins each browser's
// code; Firefox and Chromium pair with no app at all. Each pairing does the whole round: the same
// safety number on both screens, chat both ways, a file each way byte for byte, and a folder
// from the window saved in the browser as a zip by its download path.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chooseFiles, hostBinary, launchHost, useSignaling, waitFor, sleep } from '../lib/host.mjs';
import { choiceList } from '../lib/direct.mjs';
import { launchFirefox } from '../lib/firefox.mjs';
import { launchBrowser, repo, startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const WAIT = 90000;
const js = (value) => JSON.stringify(value);
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const zipCheck = path.join(repo, 'tests', 'page', 'zip_check.py');
const READY = 'Ready. Create or join a session.';
const ACTIVE = 'Session active.';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-join-'));
process.once('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

let signal;
const closers = [];

before(async () => {
  if (skip) return;
  signal = await startSignal('public');
  useSignaling(signal.url);
});

after(async () => {
  for (const close of closers.splice(0).reverse()) await close().catch(() => {});
  await signal?.close();
});

const statusIs = (text) => `document.getElementById('status-message').textContent === ${js(text)}`;
const item = (dir, name) => `Array.from(document.querySelectorAll('#chat-history .file-message.${dir}'))`
  + `.filter((i) => i.querySelector('.file-name').textContent === ${js(name)}).pop()`;
const downloadReady = (name) => `(${item('received', name)})?.querySelector('.download-btn:not([disabled])') != null`;

// A browser's received files as its origin's private file system holds them: [folder, size]
// for each, in the page's run folders.
const storedFiles = `(async () => {
  const root = await navigator.storage.getDirectory();
  const top = await root.getDirectoryHandle('dropwave-received', { create: true });
  const out = [];
  for await (const [run, dir] of top.entries()) {
    for await (const file of dir.values()) out.push([run, (await file.getFile()).size]);
  }
  return out;
})()`;
const runFolders = `(async () => {
  const root = await navigator.storage.getDirectory();
  const top = await root.getDirectoryHandle('dropwave-received', { create: true });
  const out = [];
  for await (const name of top.keys()) out.push(name);
  return out;
})()`;

// ---- The three kinds of end, driven by expressions in their pages

function windowEnd(host) {
  return {
    kind: 'window',
    home: host.home,
    evaluate: (expr) => host.evaluate(expr),
    waitFor: (expr, timeout = WAIT) => host.waitFor(expr, { timeout }),
    chooseFile: (file) => chooseFiles(host, [file]),
    // The host writes Downloads itself.
    async save(name, size) {
      await host.waitFor(downloadReady(name), { timeout: WAIT });
      await host.evaluate(`(${item('received', name)}).querySelector('.download-btn').click(); true`);
      const target = path.join(host.home, 'Downloads', name);
      await waitFor(() => fs.existsSync(target) && fs.statSync(target).size === size, { timeout: WAIT, what: target });
      await sleep(300);
      return fs.readFileSync(target);
    },
    // Send Folder, answered by the host's own chooser.
    async sendFolder(root) {
      fs.writeFileSync(host.choiceList, root);
      await host.cdp.send('Runtime.evaluate', {
        expression: "document.getElementById('select-folder-btn').click(); true", userGesture: true,
      });
    },
  };
}

// What both browsers share: expressions, and the Download button pressed as a person does.
function browserEnd(kind, page, more) {
  return {
    kind,
    evaluate: (expr) => page.evaluate(expr),
    // Polled from here: the page's policy allows no string to be evaluated inside it.
    waitFor: (expr, timeout = WAIT) => waitFor(() => page.evaluate(expr), { timeout, interval: 100, what: expr }),
    async pressDownload(name) {
      await this.waitFor(downloadReady(name));
      const handle = (await page.evaluateHandle(`(${item('received', name)}).querySelector('.download-btn')`)).asElement();
      await handle.click();
    },
    ...more,
  };
}

async function openChromium(url) {
  const browser = await launchBrowser();
  closers.push(() => browser.close());
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // The download path (a Blob, a zip of Blob parts), as in a browser without the pickers.
  await page.addInitScript(() => {
    delete window.showSaveFilePicker;
    delete window.showDirectoryPicker;
  });
  await page.goto(url);
  const end = browserEnd('chromium', page, {
    errors,
    chooseFile: (file) => page.setInputFiles('#file-input', file),
    async save(name) {
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), this.pressDownload(name)]);
      return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
    },
    goto: (link) => page.goto(link),
  });
  return end;
}

async function openFirefox(url) {
  const downloads = fs.mkdtempSync(path.join(scratch, 'firefox-downloads-'));
  const firefox = await launchFirefox({ downloads });
  closers.push(() => firefox.close());
  const page = await firefox.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Permission requests recorded, each with whether a click of the person's was under way;
  // this browser says no to each.
  await page.evaluateOnNewDocument(() => {
    window.__asked = [];
    Notification.requestPermission = () => {
      window.__asked.push(navigator.userActivation.isActive);
      return Promise.resolve('denied');
    };
  });
  await page.goto(url);
  return browserEnd('firefox', page, {
    errors,
    async chooseFile(file) {
      const input = await page.$('#file-input');
      await input.uploadFile(file);
    },
    // A finished download has its name, without the partial file beside it.
    async save(name, size = null) {
      const before = new Set(fs.readdirSync(downloads));
      await this.pressDownload(name);
      const done = await waitFor(() => {
        const names = fs.readdirSync(downloads).filter((n) => !before.has(n));
        const found = names.find((n) => !n.endsWith('.part') && !names.includes(`${n}.part`));
        if (!found) return null;
        const bytes = fs.statSync(path.join(downloads, found)).size;
        return (size === null ? bytes > 0 : bytes === size) ? found : null;
      }, { timeout: WAIT, what: `the download of ${name}` });
      await sleep(300);
      return { name: done, bytes: fs.readFileSync(path.join(downloads, done)) };
    },
    goto: (link) => page.goto(link),
    click: async (selector) => (await page.$(selector)).click(),
  });
}

async function openWindow() {
  const list = choiceList();
  const host = await launchHost({ env: { DROPWAVE_TEST_FILE_CHOICE: list } });
  host.choiceList = list;
  closers.push(() => host.close());
  return host;
}

// ---- One round

async function ready(end) {
  if (end.kind === 'window') await end.evaluate("document.getElementById('select-online-btn').click(); true");
  await end.waitFor(statusIs(READY));
}

// `creator` makes a code; its link is shown with a QR code and names the code.
async function createCode(creator) {
  await creator.evaluate("document.getElementById('create-session-btn').click(); true");
  await creator.waitFor(statusIs('Code created...'));
  await creator.waitFor("document.querySelector('#share-link-qr svg') !== null");
  const code = await creator.evaluate("document.getElementById('session-code-text').textContent");
  const link = await creator.evaluate("document.getElementById('share-link-text').textContent");
  assert.match(code, /^\d{6}$/);
  assert.equal(link, `${signal.url}/#${code}`);
  return { code, link };
}

async function bothActive(a, b) {
  await Promise.all([a, b].map((end) => end.waitFor(statusIs(ACTIVE))));
  const numbers = [];
  for (const end of [a, b]) {
    await end.waitFor("!document.getElementById('safety-number').classList.contains('hidden')"
      + " && /^[0-9 ]{10,}$/.test(document.getElementById('safety-number-code').textContent)");
    numbers.push(await end.evaluate("document.getElementById('safety-number-code').textContent"));
  }
  assert.equal(numbers[0], numbers[1], `${a.kind} and ${b.kind} show the same safety number`);
  return numbers[0];
}

async function chat(from, to, text) {
  await from.evaluate(`document.getElementById('chat-input').value = ${js(text)};
    document.getElementById('send-message-btn').click(); true`);
  await to.waitFor(`Array.from(document.querySelectorAll('#chat-history .chat-message.received'))
    .some((e) => e.textContent === ${js(text)})`);
}

async function sendFile(from, to, name, size) {
  const bytes = crypto.randomBytes(size);
  const file = path.join(fs.mkdtempSync(path.join(scratch, 'file-')), name);
  fs.writeFileSync(file, bytes);
  await from.chooseFile(file);
  const got = await to.save(name, size);
  const body = Buffer.isBuffer(got) ? got : got.bytes;
  assert.equal(body.length, size, `${name} from ${from.kind} to ${to.kind}`);
  assert.equal(sha(body), sha(bytes), `${name} from ${from.kind} to ${to.kind} byte for byte`);
  if (!Buffer.isBuffer(got)) assert.equal(got.name, name);
}

// A folder from the window: the browser saves it as one zip under the folder's name.
async function sendFolder(win, browser) {
  const root = path.join(scratch, `tree-${crypto.randomUUID()}`, 'Trip');
  const files = {
    'a.txt': crypto.randomBytes(1500),
    'sub/deep/b.bin': crypto.randomBytes(2 * 1024 * 1024 + 7),
    'sub/empty.txt': Buffer.alloc(0),
  };
  for (const [rel, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), bytes);
  }
  fs.mkdirSync(path.join(root, 'empty-folder'));
  await win.sendFolder(root);
  const got = await browser.save('Trip');
  assert.equal(got.name, 'Trip.zip');
  const zip = path.join(scratch, `${crypto.randomUUID()}.zip`);
  fs.writeFileSync(zip, got.bytes);
  const run = spawnSync('python3', [zipCheck, zip], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const entries = JSON.parse(run.stdout).map((e) => [e.name, e.dir ? 'dir' : e.sha256]).sort();
  const want = [['Trip/', 'dir'], ['Trip/a.txt', sha(files['a.txt'])], ['Trip/empty-folder/', 'dir'],
    ['Trip/sub/', 'dir'], ['Trip/sub/deep/', 'dir'], ['Trip/sub/deep/b.bin', sha(files['sub/deep/b.bin'])],
    ['Trip/sub/empty.txt', sha(Buffer.alloc(0))]].sort();
  assert.deepEqual(entries, want);
  await browser.waitFor(`(${item('received', 'Trip')}).querySelector('.file-saved-to')?.textContent === 'Downloaded as Trip.zip'`);
}

// Ends the session from `a`; both are back where a session starts.
async function endSession(a, b) {
  await a.evaluate("document.getElementById('end-session-btn').click(); true");
  await Promise.all([a, b].map((end) => end.waitFor(statusIs(READY))));
}

// `joiner` opens the creator's link and is in the session at once, the code shown to compare.
async function joinByLink(creator, openJoiner) {
  const { code, link } = await createCode(creator);
  const joiner = await openJoiner(link);
  const number = await bothActive(creator, joiner);
  assert.equal(await joiner.evaluate("document.getElementById('join-code-input').value"), code);
  return { joiner, number };
}

// The window pastes the browser's link into its join field.
async function windowJoins(browser, win) {
  const { link } = await createCode(browser);
  await win.evaluate(`document.getElementById('join-code-input').value = ${js(link)};
    document.getElementById('join-session-btn').click(); true`);
  return bothActive(browser, win);
}

async function windowRound(openBrowser) {
  const host = await openWindow();
  const win = windowEnd(host);
  await ready(win);
  const { joiner: browser, number } = await joinByLink(win, openBrowser);
  await chat(win, browser, 'from the window');
  await chat(browser, win, `from ${browser.kind}`);
  // Past two 4 MiB batches of the received store, the last one short.
  await sendFile(win, browser, 'to-browser.bin', 9 * 1024 * 1024 + 11);
  // Firefox stores it as a file on its disk, kept while the page lives (a download gives no
  // word when it is done); Chromium keeps IndexedDB.
  const stored = await browser.evaluate(storedFiles);
  assert.deepEqual(stored.map(([, size]) => size), browser.kind === 'firefox' ? [9 * 1024 * 1024 + 11] : []);
  await sendFile(browser, win, 'to-window.bin', 3 * 1024 * 1024 + 5);
  await sendFolder(win, browser);
  await endSession(win, browser);
  assert.deepEqual(await browser.evaluate(runFolders), stored.map(([run]) => run));
  // Both devices keep their identities: the same number again, though the page joined at once.
  assert.equal(await windowJoins(browser, win), number);
  await chat(win, browser, 'the other way round');
  await endSession(browser, win);
  assert.deepEqual(browser.errors, []);
  assert.equal(await browser.evaluate("document.getElementById('select-lan-btn').classList.contains('hidden')"), true);
  if (browser.kind === 'firefox') await staleFilesGo(browser);
}

// What earlier runs of the page left (the files its downloads kept, a folder of a crashed run)
// is removed when the page starts again.
async function staleFilesGo(browser) {
  assert.ok((await browser.evaluate(storedFiles)).length > 0);
  await browser.evaluate(`(async () => {
    const root = await navigator.storage.getDirectory();
    const top = await root.getDirectoryHandle('dropwave-received', { create: true });
    const stale = await top.getDirectoryHandle('stale', { create: true });
    const writable = await (await stale.getFileHandle('f1', { create: true })).createWritable();
    await writable.write('left over');
    await writable.close();
    return true;
  })()`);
  const earlier = await browser.evaluate(runFolders);
  assert.equal(earlier.length, 2);
  await browser.goto(signal.url);
  await ready(browser);
  await browser.waitFor(`${runFolders}.then((names) => names.length === 1 && !${js(earlier)}.includes(names[0]))`);
  assert.deepEqual(await browser.evaluate(storedFiles), []);
}

describe('browsers join with nothing installed', { skip }, () => {
  test('Chromium and a window: each joins the other, chat, files each way, a folder as a zip', async () => {
    await windowRound(openChromium);
  });

  test('Firefox and a window: each joins the other, chat, files each way, a folder as a zip', async () => {
    await windowRound(openFirefox);
  });

  test('Firefox joins Chromium by its link with no app at all: chat and a file each way', async () => {
    const chromium = await openChromium(signal.url);
    await ready(chromium);
    const { joiner: firefox } = await joinByLink(chromium, openFirefox);
    await chat(chromium, firefox, 'from chromium');
    await chat(firefox, chromium, 'from firefox');
    await sendFile(chromium, firefox, 'to-firefox.bin', 2 * 1024 * 1024 + 3);
    await sendFile(firefox, chromium, 'to-chromium.bin', 2 * 1024 * 1024 + 9);
    // Notifications in a browser: off at first and nothing asked at load; turning them on asks
    // from that click, and the browser's no turns the setting off again.
    const toggle = '.notify-setting input';
    assert.deepEqual(await firefox.evaluate(`[window.__asked, document.querySelector(${js(toggle)}).checked]`), [[], false]);
    await firefox.click(toggle);
    await firefox.waitFor(`!document.querySelector(${js(toggle)}).checked`);
    assert.deepEqual(await firefox.evaluate('window.__asked'), [true]);
    assert.equal(await firefox.evaluate("localStorage.getItem('dropwave-notifications')"), 'off');
    await endSession(firefox, chromium);
    assert.deepEqual(chromium.errors, []);
    assert.deepEqual(firefox.errors, []);
  });
});
