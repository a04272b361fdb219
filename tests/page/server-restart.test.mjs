// A live peer link needs the signaling server no more: stopping the server mid-transfer
// leaves the link, the chat and the running transfer alone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, pairPages, startSignal, startStaticServer } from './harness.mjs';

const WAIT = { timeout: 30000 };
let web;
let signal;
let browser;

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

test('the server stopping mid-transfer ends neither the link nor the transfer', async () => {
  const pages = await pairPages(browser.context, web.url, signal.url, WAIT.timeout);
  const [creator, joiner] = pages;

  const bytes = crypto.randomBytes(48 * 1024 * 1024);
  // From a file on disk: a buffer this size would cross the DevTools link for half a minute.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-restart-'));
  after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const source = path.join(folder, 'during-restart.bin');
  fs.writeFileSync(source, bytes);
  await creator.setInputFiles('#file-input', source);
  await joiner.waitForFunction(() => {
    const bar = document.querySelector('#chat-history .file-message.received .file-progress');
    return bar && bar.value > 0;
  }, null, WAIT);
  await signal.close();

  await joiner.waitForFunction(() => document.querySelector(
    '#chat-history .file-message.received .download-btn:not([disabled])') !== null, null, { timeout: 120000 });
  const [download] = await Promise.all([joiner.waitForEvent('download', WAIT),
    joiner.click('#chat-history .file-message.received .download-btn')]);
  assert.ok(fs.readFileSync(await download.path()).equals(bytes));
  await creator.fill('#chat-input', 'still linked');
  await creator.press('#chat-input', 'Enter');
  await joiner.waitForFunction(() => document.querySelector('#chat-history').lastElementChild.textContent === 'still linked',
    null, WAIT);
  for (const page of pages) assert.equal(await page.textContent('#status-message'), 'Session active.');
  for (const page of pages) await page.close();
});
