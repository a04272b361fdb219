// Received files saved and seen: files that arrive together under one Save all, the sender's
// Delivered then Saved, a saved item brought into view with short paths and without Download,
// saving without asking for a verified device, and a divider where a session ended. Two
// installations (profiles of their own) meet through the real signaling server; the host's
// saving is the bridge stand-in, answered as the host answers.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startSignal, startStaticServer, waitStatus } from './harness.mjs';
import path from 'node:path';

const WAIT = { timeout: 90000 };
const HOME = '/home/u';

// With DROPWAVE_SHOTS set to a folder, each state is captured there in both themes.
async function shoot(page, name) {
  const dir = process.env.DROPWAVE_SHOTS;
  if (!dir) return;
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: path.join(dir, `${name}-${colorScheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

let web;
let signal;
const browsers = [];

async function newPage() {
  const browser = await launchBrowser();
  browsers.push(browser);
  const page = await openPage(browser.context, web.url, { signalingUrl: signal.url },
    { get_download_folder: { value: { path: `${HOME}/Downloads`, shown: '~/Downloads' } } });
  await page.setViewportSize({ width: 900, height: 750 });
  await waitStatus(page, 'Ready. Create or join a session.');
  return page;
}

async function pair(a, b) {
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([a, b].map((p) => waitStatus(p, 'Session active.')));
  // Settled: the other device is looked up.
  await Promise.all([a, b].map((p) => p.waitForFunction(() => ['verify-device-btn', 'verified-badge']
    .some((id) => !document.getElementById(id).classList.contains('hidden')), null, WAIT)));
}

const send = (page, names) => page.setInputFiles('#file-input', names.map((name, i) => ({
  name, mimeType: 'text/plain', buffer: Buffer.from(`${name} `.repeat(100 + i)),
})));

// Received items' downloads as the host answers them: saved under the home folder.
async function answerDownloads(page, count, action) {
  const downloads = [];
  page.on('download', (d) => downloads.push(d.suggestedFilename()));
  await action();
  await page.waitForFunction((n) => document.querySelectorAll('#chat-history .file-message.received[data-download-url]')
    .length >= n, count, WAIT);
  const deadline = Date.now() + WAIT.timeout;
  while (downloads.length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const answered = await page.evaluate(([names, home]) => {
    const urls = [];
    for (const item of document.querySelectorAll('#chat-history .file-message.received[data-download-url]')) {
      const name = item.querySelector('.file-name').textContent;
      if (!names.includes(name)) continue;
      const url = item.dataset.downloadUrl;
      urls.push(url);
      window.__emitHostEvent('download-saved',
        { url, name, path: `${home}/Downloads/${name}`, shown: `~/Downloads/${name}`, canOpen: true });
    }
    return urls.length;
  }, [downloads, HOME]);
  return { downloads, answered };
}

const items = (page, direction) => page.$$eval(`#chat-history .file-message.${direction}`, (els) => els.map((e) => ({
  name: e.querySelector('.file-name').textContent,
  action: e.querySelector('.action-area').textContent,
  download: e.querySelector('.download-btn') !== null,
  savedTo: e.querySelector('.file-saved-to')?.textContent ?? null,
  path: e.querySelector('.file-saved-to')?.dataset.path ?? null,
})));

before(async () => {
  web = await startStaticServer();
  signal = await startSignal('public');
});

after(async () => {
  for (const b of browsers) await b.close();
  await signal?.close();
  await web?.close();
});

describe('saving received files', () => {
  let a;
  let b;

  before(async () => {
    a = await newPage();
    b = await newPage();
    await pair(a, b);
  });

  test('three files sent together: one Save all saves them; the sender sees Delivered, then Saved', async () => {
    const names = ['one.txt', 'two.txt', 'three.txt'];
    await send(a, names);
    await a.waitForFunction(() => Array.from(document.querySelectorAll('#chat-history .file-message.sent'))
      .filter((e) => e.querySelector('.action-area').textContent === ' Delivered').length === 3, null, WAIT);
    await b.waitForSelector('.file-batch .save-all-btn:not(.hidden)', WAIT);
    assert.equal(await b.textContent('.file-batch-text'), '3 files from the other device');
    assert.equal(await b.locator('.file-message.received.batched').count(), 3);
    await shoot(b, 'saving-batch');

    const { downloads, answered } = await answerDownloads(b, 3, () => b.click('.file-batch .save-all-btn'));
    assert.deepEqual(downloads.sort(), names.slice().sort());
    assert.equal(answered, 3);
    await b.waitForFunction(() => document.querySelectorAll('.file-message.received[data-saved="true"]').length === 3,
      null, WAIT);
    for (const item of await items(b, 'received')) {
      // Saved: no Download beside it; the short path shown, the full one kept for the host's commands.
      assert.equal(item.download, false);
      assert.equal(item.savedTo, `Saved to ~/Downloads/${item.name}`);
      assert.equal(item.path, `${HOME}/Downloads/${item.name}`);
      assert.match(item.action, /^$/);
    }
    assert.equal(await b.textContent('.file-batch-text'), '3 files from the other device \u00b7 3 saved to ~/Downloads');
    assert.equal(await b.isVisible('.file-batch .save-all-btn'), false);
    await a.waitForFunction(() => Array.from(document.querySelectorAll('#chat-history .file-message.sent'))
      .filter((e) => e.querySelector('.action-area').textContent === ' Saved').length === 3, null, WAIT);
    await shoot(a, 'saving-sender-saved');
  });

  test('Decline all cancels the files of a batch still arriving, as Cancel does on each', async () => {
    // The sender's frames and ends are held back: the three files stay on their way.
    await a.evaluate(() => {
      const send = RTCDataChannel.prototype.send;
      window.__unholdFiles = () => { RTCDataChannel.prototype.send = send; };
      RTCDataChannel.prototype.send = function held(data) {
        if (this.label === 'fast-transfer' && (typeof data !== 'string' || JSON.parse(data).type === 'file_end')) {
          return undefined;
        }
        return send.call(this, data);
      };
    });
    const sentBefore = await a.locator('#chat-history .file-message.sent').count();
    const receivedBefore = await b.locator('#chat-history .file-message.received').count();
    try {
      await send(a, ['d1.txt', 'd2.txt', 'd3.txt']);
      const batch = b.locator('.file-batch').last();
      await batch.locator('.batch-decline-all-btn:not(.hidden)').waitFor(WAIT);
      assert.equal(await b.locator('#chat-history .file-message.received').count(), receivedBefore + 3);
      assert.equal(await batch.locator('.save-all-btn').isVisible(), false);
      await shoot(b, 'saving-batch-arriving');
      await batch.locator('.batch-decline-all-btn').click();
      const ended = (page, direction, from, text) => page.waitForFunction(([d, n, t]) => {
        const list = Array.from(document.querySelectorAll(`#chat-history .file-message.${d}`)).slice(n);
        return list.length === 3 && list.every((e) => e.querySelector('.action-area').textContent === t);
      }, [direction, from, text], WAIT);
      await ended(b, 'received', receivedBefore, ' You cancelled');
      await ended(a, 'sent', sentBefore, ' Cancelled by the other person Retry');
      assert.equal(await batch.locator('.batch-decline-all-btn').isVisible(), false);
    } finally {
      await a.evaluate(() => window.__unholdFiles());
    }
  });

  test('a saved notice that overtakes the file\'s own end still turns Delivered into Saved', async () => {
    // The receiver's word that the file arrived, on the file's channel, is held back until its
    // word that it saved it, on the control channel, has gone.
    await b.evaluate(() => {
      const send = RTCDataChannel.prototype.send;
      window.__held = [];
      window.__release = () => {
        RTCDataChannel.prototype.send = send;
        for (const [channel, data] of window.__held.splice(0)) send.call(channel, data);
      };
      RTCDataChannel.prototype.send = function held(data) {
        if (this.label === 'fast-transfer' && typeof data === 'string' && JSON.parse(data).type === 'file_received') {
          window.__held.push([this, data]);
          return undefined;
        }
        return send.call(this, data);
      };
    });
    try {
      await send(a, ['early.txt']);
      const { answered } = await answerDownloads(b, 1, () => b.locator('#chat-history .file-message.received')
        .last().locator('.download-btn').click());
      assert.equal(answered, 1);
      await b.waitForFunction(() => document.querySelectorAll('#chat-history .file-message.received')[
        document.querySelectorAll('#chat-history .file-message.received').length - 1].dataset.saved === 'true', null, WAIT);
      assert.notEqual(await a.locator('#chat-history .file-message.sent').last().locator('.action-area').textContent(),
        ' Delivered');
    } finally {
      await b.evaluate(() => window.__release());
    }
    await a.waitForFunction(() => Array.from(document.querySelectorAll('#chat-history .file-message.sent')).at(-1)
      .querySelector('.action-area').textContent === ' Saved', null, WAIT);
  });

  test('a saved item grows in view: its bottom is within the history after Download', async () => {
    for (let i = 0; i < 20; i += 1) {
      await a.fill('#chat-input', `line ${i}`);
      await a.press('#chat-input', 'Enter');
    }
    await send(a, ['last.txt']);
    await b.waitForFunction(() => document.querySelector('#chat-history .file-message.received:last-of-type'
      + ' .download-btn:not([disabled])'), null, WAIT);
    const item = b.locator('#chat-history .file-message.received').last();
    assert.equal(await item.locator('.file-name').textContent(), 'last.txt');
    await answerDownloads(b, 1, () => item.locator('.download-btn').click());
    await item.locator('.file-saved-to').waitFor(WAIT);
    await b.waitForFunction(() => {
      const scroller = document.getElementById('chat-history');
      const saved = Array.from(scroller.querySelectorAll('.file-message.received')).at(-1);
      return scroller.scrollHeight > scroller.clientHeight
        && saved.getBoundingClientRect().bottom <= scroller.getBoundingClientRect().bottom + 1;
    }, null, WAIT);
    await shoot(b, 'saving-grown-item');
  });

  test('a verified device: with the choice made, what it sends is saved without asking', async () => {
    assert.equal(await b.isVisible('#auto-save-setting'), false);
    await b.click('#verify-device-btn');
    await b.waitForSelector('#auto-save-setting', { state: 'visible', ...WAIT });
    await b.check('#auto-save-verified');
    const { downloads } = await answerDownloads(b, 1, () => send(a, ['auto.txt']));
    assert.deepEqual(downloads, ['auto.txt']);
    await a.waitForFunction(() => Array.from(document.querySelectorAll('#chat-history .file-message.sent')).at(-1)
      .querySelector('.action-area').textContent === ' Saved', null, WAIT);
    await shoot(b, 'saving-auto');
  });

  test('after a re-pair a divider names the session that ended and when', async () => {
    await a.click('#end-session-btn');
    await waitStatus(b, 'Ready. Create or join a session.');
    await pair(a, b);
    // The choice stays with the device: the verified device saves without asking again.
    assert.equal(await b.isChecked('#auto-save-verified'), true);
    const { downloads } = await answerDownloads(b, 1, () => send(a, ['after.txt']));
    assert.deepEqual(downloads, ['after.txt']);
    const history = await b.$$eval('#chat-history > *', (els) => els.map((e) => (e.classList.contains('session-divider')
      ? `divider: ${e.textContent}` : e.querySelector('.file-name')?.textContent ?? e.className)));
    const divider = history.findIndex((h) => h.startsWith('divider: '));
    assert.match(history[divider], /^divider: Session with the other device ended at \d{1,2}:\d{2}/);
    assert.equal(history.indexOf('after.txt'), history.length - 1);
    assert.ok(divider > history.indexOf('auto.txt') && divider < history.indexOf('after.txt'));
    await shoot(b, 'saving-divider');
  });
});
