// The page opened over plain http from a non-loopback address of this machine, where Chromium
// gives it no secure context (no crypto.subtle, randomUUID or clipboard API): two such pages
// pair, show the same safety number and move a file whose digest both ends computed with the
// embedded SHA-256, hashing segments in its workers. A page on loopback, a secure context,
// never loads that implementation.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { lanAddress, launchBrowser, openPage, startSignal, startStaticServer } from './harness.mjs';

const WAIT = { timeout: 90000 };
const MiB = 1024 * 1024;
const HOST = lanAddress();

const waitStatus = (page, text) => page.waitForFunction(
  (t) => document.getElementById('status-message').textContent === t, text, WAIT);

// The documented file digest of `bytes`, computed here.
function listDigest(bytes) {
  const list = [];
  for (let at = 0; at < bytes.length; at += MiB) {
    list.push(crypto.createHash('sha256').update(bytes.subarray(at, at + MiB)).digest());
  }
  return crypto.createHash('sha256').update(Buffer.concat(list)).digest('hex');
}

describe('the page outside a secure context', { skip: HOST ? false : 'no non-loopback IPv4 address' }, () => {
  let web;
  let signal;
  let browser;
  // Every path each page fetched from its server, and the scripts of the workers it started.
  const fetched = new Map();
  const workers = new Map();
  const watch = (page) => {
    fetched.set(page, []);
    workers.set(page, []);
    page.on('request', (r) => fetched.get(page).push(new URL(r.url()).pathname));
    page.on('worker', (w) => workers.get(page).push(new URL(w.url()).pathname));
  };
  // The two pages from the LAN address, paired by the first test, used by the second.
  let lanPages = null;

  before(async () => {
    web = { lan: await startStaticServer({ host: HOST }), loopback: await startStaticServer() };
    signal = await startSignal('public', null, HOST);
    browser = await launchBrowser();
  });

  after(async () => {
    for (const page of lanPages || []) await page.close();
    await browser?.close();
    await signal?.close();
    await web?.lan.close();
    await web?.loopback.close();
  });

  async function pairAt(appUrl) {
    const pages = [];
    for (let i = 0; i < 2; i += 1) {
      const page = await openPage(browser.context, appUrl, { signalingUrl: `http://${HOST}:${signal.port}` });
      watch(page);
      await waitStatus(page, 'Ready. Create or join a session.');
      pages.push(page);
    }
    const [a, b] = pages;
    await a.click('#create-session-btn');
    await waitStatus(a, 'Code created...');
    await b.fill('#join-code-input', await a.textContent('#session-code-text'));
    await b.click('#join-session-btn');
    await Promise.all(pages.map((page) => waitStatus(page, 'Session active.')));
    return pages;
  }

  const safetyCode = async (page) => {
    await page.waitForFunction(() => document.getElementById('safety-number-code').textContent !== '', null, WAIT);
    return page.textContent('#safety-number-code');
  };

  // Sends `bytes` from a to b; resolves with the digest a announced and the bytes b offers.
  async function moveFile(a, b, name, bytes) {
    await a.setInputFiles('#file-input', [{ name, mimeType: 'application/octet-stream', buffer: bytes }]);
    // The item's end, whichever it is.
    const end = async (page, dir) => (await page.waitForFunction((d) => {
      const item = Array.from(document.querySelectorAll(`#chat-history .file-message.${d}`)).at(-1);
      const text = item && item.querySelector('.action-area').textContent;
      return item && (item.matches('.failed, .cancelled') || [' Delivered', ' Download'].includes(text)) && text;
    }, dir, WAIT)).jsonValue();
    assert.deepEqual(await Promise.all([end(a, 'sent'), end(b, 'received')]), [' Delivered', ' Download']);
    const announced = await a.evaluate(() => window.__sent.filter((m) => m.text && JSON.parse(m.text).type === 'file_end')
      .map((m) => JSON.parse(m.text)).at(-1));
    const [dl] = await Promise.all([b.waitForEvent('download', WAIT),
      b.locator('#chat-history .file-message.received').last().locator('.download-btn').click()]);
    return { announced, bytes: fs.readFileSync(await dl.path()), name: dl.suggestedFilename() };
  }

  test('two pages from a LAN address pair and agree on the safety number', async () => {
    lanPages = await pairAt(web.lan.url);
    const [a, b] = lanPages;
    for (const page of [a, b]) {
      assert.deepEqual(await page.evaluate(() => [window.isSecureContext, typeof crypto.subtle,
        typeof crypto.randomUUID, typeof navigator.clipboard, typeof crypto.getRandomValues]),
      [false, 'undefined', 'undefined', 'undefined', 'function']);
    }
    const code = await safetyCode(a);
    assert.match(code, /^\d{5} \d{5} \d{5}$/);
    assert.equal(await safetyCode(b), code);
    for (const page of [a, b]) assert.ok(fetched.get(page).includes('/vendor/noble-hashes/sha2.js'));
  });

  test('and move a file that both ends verify with the embedded SHA-256', async () => {
    assert.ok(lanPages, 'the pages did not pair');
    const [a, b] = lanPages;
    const bytes = crypto.randomBytes(3 * MiB + 5);
    const got = await moveFile(a, b, 'over-http.bin', bytes);
    assert.equal(got.announced.hash, 'sha256-1mib-list');
    assert.equal(got.announced.digest, listDigest(bytes));
    assert.equal(got.name, 'over-http.bin');
    assert.ok(got.bytes.equals(bytes));
    assert.deepEqual([...a.errors, ...b.errors], []);
    for (const page of [a, b]) assert.ok(workers.get(page).includes('/sha256-worker.js'));
  });

  // In a page of its own: `hashes(sizes)` there gives [hex SHA-256, ...] of pattern(size, i) for
  // each size, all asked at once, and the file digest of the concatenation.
  async function hashesIn(page, sizes) {
    return page.evaluate(async (list) => {
      const { sha256 } = await import('/sha256.js');
      const { digestOfBlob } = await import('/transfer.js');
      const pattern = (size, seed) => {
        const bytes = new Uint8Array(size);
        let x = seed;
        for (let i = 0; i < size; i += 1) {
          x = (x * 1103515245 + 12345) >>> 0;
          bytes[i] = x >>> 24;
        }
        return bytes;
      };
      const inputs = list.map((size, i) => pattern(size, i + 1));
      const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
      const one = await Promise.all(inputs.map(async (bytes) => hex(await sha256(bytes))));
      return { one, file: await digestOfBlob(new Blob(inputs)) };
    }, sizes);
  }

  function expected(sizes) {
    const inputs = sizes.map((size, i) => {
      const bytes = Buffer.alloc(size);
      let x = i + 1;
      for (let j = 0; j < size; j += 1) {
        x = (x * 1103515245 + 12345) >>> 0;
        bytes[j] = x >>> 24;
      }
      return bytes;
    });
    return { one: inputs.map((b) => crypto.createHash('sha256').update(b).digest('hex')),
      file: listDigest(Buffer.concat(inputs)) };
  }

  // Around the size where inputs go to the workers, and more segments at once than they take.
  const SIZES = [0, 1, 64 * 1024 - 1, 64 * 1024, MiB, 5 * MiB + 7, ...Array(24).fill(MiB - 3)];

  test('the workers give the same SHA-256 as the reference, byte for byte', async () => {
    const page = await openPage(browser.context, web.lan.url, { signalingUrl: `http://${HOST}:${signal.port}` });
    watch(page);
    await waitStatus(page, 'Ready. Create or join a session.');
    assert.deepEqual(await hashesIn(page, SIZES), expected(SIZES));
    assert.ok(workers.get(page).length >= 1 && workers.get(page).every((w) => w === '/sha256-worker.js'),
      JSON.stringify(workers.get(page)));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a worker that cannot load leaves the hashing to the page, with the same results', async () => {
    const broken = await openPage(browser.context, web.lan.url, { signalingUrl: `http://${HOST}:${signal.port}` });
    await broken.route('**/sha256-worker.js', (route) => route.fulfill({ status: 404, body: 'gone' }));
    watch(broken);
    await waitStatus(broken, 'Ready. Create or join a session.');
    assert.deepEqual(await hashesIn(broken, SIZES), expected(SIZES));
    assert.ok(fetched.get(broken).includes('/sha256-worker.js'));
    await broken.close();
  });

  test('copying the session code works without the clipboard API', async () => {
    const page = await openPage(browser.context, web.lan.url, { signalingUrl: `http://${HOST}:${signal.port}` });
    await waitStatus(page, 'Ready. Create or join a session.');
    await page.click('#create-session-btn');
    await waitStatus(page, 'Code created...');
    await page.evaluate(() => {
      window.__copied = [];
      document.addEventListener('copy', () => window.__copied.push(document.getSelection().toString()));
    });
    await page.click('#copy-code-btn');
    await page.waitForSelector('.copy-note', WAIT);
    assert.equal(await page.textContent('.copy-note'), 'Copied');
    assert.deepEqual(await page.evaluate(() => window.__copied), [await page.textContent('#session-code-text')]);
    await page.close();
  });

  test('a secure page never loads the embedded SHA-256', async () => {
    const [a, b] = await pairAt(web.loopback.url);
    assert.equal(await a.evaluate(() => window.isSecureContext), true);
    assert.equal(await safetyCode(b), await safetyCode(a));
    const bytes = crypto.randomBytes(MiB + 1);
    const got = await moveFile(a, b, 'secure.bin', bytes);
    assert.equal(got.announced.digest, listDigest(bytes));
    for (const page of [a, b]) {
      assert.deepEqual(fetched.get(page).filter((p) => p.startsWith('/vendor/noble-hashes/')), []);
    }
    await Promise.all([a.close(), b.close()]);
  });
});
