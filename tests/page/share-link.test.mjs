// Links to a session code: made from the signaling URL, read back from a pasted link, a typed
// code or a page's hash; in Chromium, the link, Copy Link and its QR code beside a new code,
// and joining by a pasted link and by opening one.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { openPage, pageFixture, waitStatus } from './harness.mjs';
import { codeFromHash, readJoinInput, shareLink } from '../../src/share-link.js';

test('links are made only for web services and a six-digit code', () => {
  const cases = [
    ['https://signal.example.org', '123456', 'https://signal.example.org/#123456'],
    ['https://signal.example.org/', '123456', 'https://signal.example.org/#123456'],
    ['https://Signal.Example.org:443/socket/path?x=1#y', '000042', 'https://signal.example.org/#000042'],
    ['https://user:secret@signal.example.org:8443', '123456', 'https://signal.example.org:8443/#123456'],
    ['http://127.0.0.1:3000', '654321', 'http://127.0.0.1:3000/#654321'],
    ['http://[::1]:3000', '654321', 'http://[::1]:3000/#654321'],
    ['dropwave://app/', '123456', null],
    ['ws://signal.example.org', '123456', null],
    ['file:///tmp/index.html', '123456', null],
    ['', '123456', null],
    ['not a url', '123456', null],
    [undefined, '123456', null],
    ['https://signal.example.org', '12345', null],
    ['https://signal.example.org', '12345a', null],
  ];
  for (const [url, code, link] of cases) assert.equal(shareLink(url, code), link, `${url} ${code}`);
});

test('the join field takes a typed code or a pasted link', () => {
  const cases = [
    ['123456', '123456', null],
    [' 123 456 ', '123456', null],
    ['123-456', '123456', null],
    ['\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16', '123456', null],
    ['https://signal.example.org/#123456', '123456', 'https://signal.example.org'],
    ['  HTTPS://SIGNAL.example.org:443/#123-456\n', '123456', 'https://signal.example.org'],
    ['http://127.0.0.1:3000/#654321', '654321', 'http://127.0.0.1:3000'],
    ['https://signal.example.org/#%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96', '123456', 'https://signal.example.org'],
    ['\uFF48\uFF54\uFF54\uFF50\uFF53://signal.example.org/#123456', '123456', 'https://signal.example.org'],
    // Junk leaves a code that fails the six-digit check.
    ['https://signal.example.org/', '', 'https://signal.example.org'],
    ['https://signal.example.org/#%E0%A4%A', '', 'https://signal.example.org'],
    ['https://', '', null],
    ['dropwave://app/#123456', 'dropwave://app/#123456', null],
    ['12345a', '12345a', null],
  ];
  for (const [text, code, origin] of cases) {
    assert.deepEqual(readJoinInput(text), { code, origin }, JSON.stringify(text));
  }
  const hashes = [['#123456', '123456'], ['#123%20456', '123456'], ['', null], ['#', null],
    ['#12345', null], ['#1234567', null], ['#abc', null], ['#%zz', null], [undefined, null]];
  for (const [hash, code] of hashes) assert.equal(codeFromHash(hash), code, String(hash));
});

describe('in the page', () => {
  const fx = pageFixture({ permissions: ['clipboard-read', 'clipboard-write'] });

  const open = async (signalingUrl = fx.signal.url, hash = '') => {
    const page = await openPage(fx.browser.context, `${fx.web.url}${hash}`, { signalingUrl });
    if (!hash) await waitStatus(page, 'Ready. Create or join a session.');
    return page;
  };
  const createCode = async (page) => {
    await page.click('#create-session-btn');
    await waitStatus(page, 'Code created...');
    return page.textContent('#session-code-text');
  };
  const decodeQr = async (page, colorScheme) => {
    await page.emulateMedia({ colorScheme });
    const shot = PNG.sync.read(await page.locator('#share-link-qr').screenshot());
    return jsQR(new Uint8ClampedArray(shot.data), shot.width, shot.height)?.data ?? null;
  };

  test('a new code comes with its link, Copy Link and a QR code of the link', async () => {
    const page = await open();
    const code = await createCode(page);
    const link = `${fx.signal.url}/#${code}`;
    assert.equal(await page.textContent('#share-link-text'), link);
    assert.equal(await page.isVisible('#copy-link-btn'), true);
    await page.waitForSelector('#share-link-qr svg');
    assert.equal(await decodeQr(page, 'light'), link);
    assert.equal(await decodeQr(page, 'dark'), link);
    await page.click('#copy-link-btn');
    await page.waitForSelector('#share-link .copy-note');
    assert.equal(await page.textContent('#share-link .copy-note'), 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    await page.close();
  });

  test('no link where the service has no web address', async () => {
    // The same server by a socket address: only http(s) addresses make links.
    const page = await open(fx.signal.url.replace(/^http:/, 'ws:'));
    await createCode(page);
    const shown = await page.evaluate(() => ({
      hidden: document.getElementById('share-link').classList.contains('hidden'),
      text: document.getElementById('share-link-text').textContent,
      qr: document.getElementById('share-link-qr').childElementCount,
    }));
    assert.deepEqual(shown, { hidden: true, text: '', qr: 0 });
    await page.close();
  });

  test('a pasted link joins its code; a link of another service is refused', async () => {
    const a = await open();
    const b = await open();
    const code = await createCode(a);
    await b.fill('#join-code-input', `https://elsewhere.example.org/#${code}`);
    await b.click('#join-session-btn');
    await waitStatus(b, 'That link is for https://elsewhere.example.org, not the service this app uses. '
      + 'Type its 6 digits to try them here.');
    await b.fill('#join-code-input', ` ${await a.textContent('#share-link-text')} `);
    await b.click('#join-session-btn');
    await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
    await a.close();
    await b.close();
  });

  test('a page opened by a link joins its code at once and shows it', async () => {
    const a = await open();
    const code = await createCode(a);
    const b = await open(fx.signal.url, `#${code}`);
    await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);
    await a.close();
    await b.close();
  });
});
