// The browser page of a LAN share, in real browsers: the app window on one test host shares,
// Chromium and Firefox on another (a phone without the app) open the window's link, ask under
// a name, are declined, cancel, are accepted, and then move files both ways and a folder (a
// zip download), bytes identical, with one safety number on both screens. No packet leaves
// the test LAN meanwhile.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chooseFiles, hostBinary, sleep, waitFor } from '../lib/host.mjs';
import { hostWindowIn, stopChild } from '../lib/display.mjs';
import { item } from '../lib/direct.mjs';
import { canUseNamespaces, countLeaving, createLan, destroyLan } from '../lib/netns.mjs';

const js = (value) => JSON.stringify(value);
const WAIT = 60000;
const click = (host, selector) => host.evaluate(`document.querySelector(${js(selector)}).click(); true`);
const statusIs = (text) => `document.getElementById('status-message').textContent === ${js(text)}`;
const waitStatus = (host, text) => host.waitFor(statusIs(text), { timeout: 20000 });
const consentText = (host) => host.evaluate(`document.getElementById('lan-consent').classList.contains('hidden')
  ? null : document.getElementById('lan-consent-text').textContent`);
const toName = (b) => `to ${b.kind}.bin`;
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

const RUNNER = fileURLToPath(new URL('../lib/netns-browser.mjs', import.meta.url));
const ZIP_CHECK = fileURLToPath(new URL('../page/zip_check.py', import.meta.url));

const skip = !fs.existsSync(hostBinary) ? 'needs the built host'
  : (!canUseNamespaces() ? 'needs root and network namespaces' : false);

// A browser in the phone's namespace; `run(fn, arg)` runs fn({ page, errors }, arg) there.
async function browserIn(phone, kind) {
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), `dropwave-${kind}-downloads-`));
  const child = spawn('ip', ['netns', 'exec', phone.ns, process.execPath, RUNNER, kind, downloads],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const pending = new Map();
  let nextId = 0;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const ready = new Promise((resolve, reject) => {
    exited.then((code) => reject(new Error(`the ${kind} runner exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.ready) {
        resolve();
        return;
      }
      const waiting = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) waiting.reject(new Error(message.error));
      else waiting.resolve(message.value);
    });
  });
  await ready;
  const run = (fn, arg = null) => new Promise((resolve, reject) => {
    const id = nextId;
    nextId += 1;
    pending.set(id, { resolve, reject });
    child.stdin.write(`${js({ id, fn: fn.toString(), arg })}\n`);
  });
  return {
    kind,
    downloads,
    run,
    evaluate: (expr) => run(async ({ page }, e) => page.evaluate(e), expr),
    waitFor: (expr, timeout = WAIT) => run(async ({ page }, [e, t]) => {
      await page.waitForFunction(e, { timeout: t, polling: 100 });
      return true;
    }, [expr, timeout]),
    errors: () => run(async ({ errors }) => errors),
    // A click of the person's (a browser lets a page start a second download only from one).
    click: (expr) => run(async ({ page }, e) => {
      await page.evaluate(`(${e}).setAttribute('data-clicked-here', ''); true`);
      await page.click('[data-clicked-here]');
      await page.evaluate(`document.querySelector('[data-clicked-here]').removeAttribute('data-clicked-here'); true`);
      return true;
    }, expr),
    async close() {
      child.stdin.end();
      const t = setTimeout(() => child.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(t);
      fs.rmSync(downloads, { recursive: true, force: true });
    },
  };
}

// A whole file at `file`, once nothing more is written to it.
async function landed(file, size) {
  await waitFor(() => fs.existsSync(file) && fs.statSync(file).size === size, { timeout: WAIT, what: `a file at ${file}` });
  await sleep(300);
  return fs.readFileSync(file);
}

describe('the browser page of a LAN share', { skip }, () => {
  let lan;
  let display;
  let alpha;
  let phone;
  let link;
  const leaving = [];
  const opened = [];

  before(async () => {
    lan = createLan(['alpha', 'phone']);
    const [alphaLan] = lan.hosts;
    phone = lan.hosts[1];
    // The browsers' own lookups (their update and safe-browsing names) go to the LAN's gateway,
    // where nothing answers, instead of the machine's resolver beyond the LAN.
    fs.mkdirSync(`/etc/netns/${phone.ns}`, { recursive: true });
    fs.writeFileSync(`/etc/netns/${phone.ns}/resolv.conf`, `nameserver ${lan.gateway}\n`);
    for (const h of lan.hosts) leaving.push([h.name, countLeaving(h, lan)]);
    ({ host: alpha, display } = await hostWindowIn(alphaLan));
    await click(alpha, '#select-lan-btn');
    await waitStatus(alpha, 'Ready to share or discover on the local network.');
    await click(alpha, '#toggle-lan-share-btn');
    await waitStatus(alpha, 'Sharing as "alpha"');
  });

  after(async () => {
    for (const b of opened) await b.close();
    await alpha?.close();
    await stopChild(display);
    if (lan) {
      destroyLan(lan);
      fs.rmSync(`/etc/netns/${phone.ns}`, { recursive: true, force: true });
    }
  });

  // The window shows the page's link with its QR code; the browser opens it.
  async function openLink(kind) {
    await alpha.waitFor(`document.querySelectorAll('#lan-page-link-list .share-link-qr svg').length === 1`);
    link = await alpha.evaluate(`document.querySelector('#lan-page-link-list .share-link-text').textContent`);
    assert.equal(link, `http://${lan.hosts[0].address}:3004/`);
    const b = await browserIn(phone, kind);
    opened.push(b);
    // Every peer connection's settings, as the page made them.
    await b.run(async ({ page }, url) => {
      await page.evaluateOnNewDocument(() => {
        window.__iceServers = [];
        const Original = window.RTCPeerConnection;
        window.RTCPeerConnection = function RTCPeerConnection(config, ...rest) {
          window.__iceServers.push(config && config.iceServers);
          return new Original(config, ...rest);
        };
        window.RTCPeerConnection.prototype = Original.prototype;
        Object.setPrototypeOf(window.RTCPeerConnection, Original);
      });
      await page.goto(url);
      return true;
    }, link);
    await b.waitFor(`document.getElementById('status-message').textContent === 'Ready to ask alpha to connect.'`);
    return b;
  }

  const pageStatus = (b, text) => b.waitFor(`document.getElementById('status-message').textContent === ${js(text)}`);

  // Ask under `name` ('' leaves the field empty) until the window's prompt shows.
  async function ask(b, name) {
    await b.evaluate(`document.getElementById('lan-join-name').value = ${js(name)};
      document.getElementById('lan-join-ask-btn').click(); true`);
    await pageStatus(b, 'Waiting for alpha to accept...');
    await alpha.waitFor(`!document.getElementById('lan-consent').classList.contains('hidden')`);
  }

  async function accept(b) {
    await click(alpha, '#lan-consent-accept');
    await waitStatus(alpha, 'Session active.');
    await pageStatus(b, 'Session active.');
    // One safety number on both screens.
    const code = await alpha.waitFor(`document.getElementById('safety-number-code').textContent`);
    assert.match(code, /^\d{5} \d{5} \d{5}$/);
    await b.waitFor(`document.getElementById('safety-number-code').textContent === ${js(code)}`);
    assert.equal(await b.evaluate(`document.getElementById('peer-name').textContent`), 'Connected with alpha');
    // No STUN or relay on a LAN link.
    assert.deepEqual(await b.evaluate('window.__iceServers'), [[]]);
  }

  // A file from the window to the browser, saved by the browser as a download, and back.
  async function filesBothWays(b, size) {
    const out = crypto.randomBytes(size);
    const outName = toName(b);
    fs.writeFileSync(path.join(alpha.home, outName), out);
    await chooseFiles(alpha, [path.join(alpha.home, outName)]);
    await b.waitFor(`(${item('received', outName)})?.querySelector('.download-btn:not([disabled])') != null`);
    await b.click(`(${item('received', outName)}).querySelector('.download-btn')`);
    assert.ok((await landed(path.join(b.downloads, outName), out.length)).equals(out), 'bytes at the browser differ');

    const back = crypto.randomBytes(size + 777);
    const backName = `from ${b.kind}.bin`;
    const source = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-upload-')), backName);
    fs.writeFileSync(source, back);
    try {
      await b.run(async ({ page }, file) => {
        const input = await page.$('#file-input');
        await input.uploadFile(file);
        return true;
      }, source);
      await alpha.waitFor(`(${item('received', backName)})?.querySelector('.download-btn:not([disabled])') != null`,
        { timeout: WAIT });
      await alpha.evaluate(`(${item('received', backName)}).querySelector('.download-btn').click(); true`);
      assert.ok((await landed(path.join(alpha.home, 'Downloads', backName), back.length)).equals(back),
        'bytes at the window differ');
    } finally {
      fs.rmSync(path.dirname(source), { recursive: true, force: true });
    }
  }

  // A folder dropped into the window, saved by the browser. No secure context, so no folder or
  // file pickers: the page builds one zip and downloads it, and the downloads then hold that
  // archive alone (no raw stream under the folder's name).
  async function folderAsZip(b) {
    const root = path.join(alpha.home, 'Trip');
    const files = { 'a.txt': crypto.randomBytes(1500), 'sub/deep/b.bin': crypto.randomBytes(1024 * 1024 + 7), 'sub/empty.txt': Buffer.alloc(0) };
    for (const [rel, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), bytes);
    }
    const data = { items: [], files: [root], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await alpha.cdp.send('Input.dispatchDragEvent', { type, x: 450, y: 420, data });
    }
    await b.waitFor(`(${item('received', 'Trip')})?.querySelector('.download-btn:not([disabled])') != null`);
    await b.click(`(${item('received', 'Trip')}).querySelector('.download-btn')`);
    const zip = path.join(b.downloads, 'Trip.zip');
    const want = Object.entries(files).map(([rel, bytes]) => [`Trip/${rel}`, sha(bytes)]).sort();
    const got = () => {
      const names = fs.readdirSync(b.downloads).sort();
      if (js(names) !== js([toName(b), 'Trip.zip'].sort())) return names;
      return JSON.parse(execFileSync('python3', [ZIP_CHECK, zip]).toString()).filter((e) => !e.dir)
        .map((e) => [e.name, e.sha256]).sort();
    };
    await waitFor(() => js(got()) === js(want), { timeout: WAIT, what: 'the folder as Trip.zip' }).catch(async (e) => {
      throw new Error(`${e.message}: ${js(got())}; the item says `
        + `${await b.evaluate(`(${item('received', 'Trip')}).textContent`)}`);
    });
    await b.waitFor(`(${item('received', 'Trip')}).querySelector('.file-saved-to')?.textContent === 'Downloaded as Trip.zip'`);
  }

  async function endFromPage(b) {
    await b.evaluate(`document.getElementById('end-session-btn').click(); true`);
    await pageStatus(b, 'Ready to ask alpha to connect.');
    await waitStatus(alpha, 'Sharing as "alpha"');
  }

  test('Chromium: the page, a decline and a cancel leave nothing, then a session with files and a folder', async () => {
    const b = await openLink('chromium');
    try {
      await chromiumSession(b);
    } finally {
      await b.close();
    }
  });

  async function chromiumSession(b) {
    // The page joins this share only, and says how far it can be trusted.
    assert.deepEqual(await b.evaluate(`[
      document.getElementById('mode-selector').classList.contains('hidden'),
      document.getElementById('online-mode-view').classList.contains('hidden'),
      document.getElementById('lan-mode-view').classList.contains('hidden'),
      document.getElementById('lan-join-title').textContent,
      document.querySelector('.lan-join-note').textContent,
      window.isSecureContext]`), [true, true, true, 'alpha is sharing on this network',
      'This page came over the local network without encryption. Once connected, compare the safety number on '
        + 'both screens: the same number is what proves that nobody sits in between.', false]);

    await ask(b, 'Ana phone');
    assert.equal(await consentText(alpha), `"Ana phone" (${phone.address}) wants to connect to this device.`);
    await click(alpha, '#lan-consent-decline');
    await pageStatus(b, 'alpha declined the connection.');
    await waitStatus(alpha, `Declined "Ana phone" (${phone.address}). Still sharing.`);
    assert.equal(await consentText(alpha), null);
    assert.equal(await b.evaluate(`document.getElementById('lan-join-ask-btn').disabled`), false);

    // Cancel while waiting: the window's prompt goes with the request.
    await ask(b, 'Ana phone');
    assert.equal(await b.evaluate(`document.getElementById('lan-join-cancel-btn').classList.contains('hidden')`), false);
    await b.evaluate(`document.getElementById('lan-join-cancel-btn').click(); true`);
    await pageStatus(b, 'Request cancelled.');
    await alpha.waitFor(`document.getElementById('lan-consent').classList.contains('hidden')`);
    assert.equal(await alpha.evaluate(`document.querySelectorAll('#chat-history .file-message').length`), 0);

    await ask(b, 'Ana phone');
    await accept(b);
    assert.equal(await alpha.evaluate(`document.getElementById('peer-name').textContent`), 'Connected with Ana phone');
    await filesBothWays(b, 2 * 1024 * 1024 + 12345);

    await folderAsZip(b);

    await endFromPage(b);
    assert.deepEqual(await b.errors(), []);
  }

  test('Firefox: asks under its default name, is accepted, and moves a file each way and a folder', async () => {
    await waitStatus(alpha, 'Sharing as "alpha"');
    const b = await openLink('firefox');
    await ask(b, '');
    assert.equal(await consentText(alpha), `"Browser on Linux" (${phone.address}) wants to connect to this device.`);
    await accept(b);
    await filesBothWays(b, 1024 * 1024 + 99);
    await folderAsZip(b);
    await endFromPage(b);
    assert.deepEqual(await b.errors(), []);
  });

  test('no packet left the test LAN', () => {
    for (const [name, count] of leaving) {
      assert.equal(count(), 0, `packets beyond the LAN from ${name}: to ${count.destinations()}`);
    }
  });
});
