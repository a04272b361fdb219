// A browser inside a test host's network namespace, driven from the test process over this
// program's stdin and stdout (run it with `ip netns exec NS node netns-browser.mjs KIND DIR [ORIGIN]`):
// KIND is chromium or firefox (Debian's, headless, through puppeteer-core), DIR the folder its
// downloads go to, and optionally ORIGIN, an http origin the browser treats as a secure
// context (a benchmark compares the same page both ways). Each stdin line {id, fn, arg} runs `fn`, the source of
// `async ({ browser, page }, arg) => value`, against the one page; each stdout line answers
// {id, value} or {id, error}. Its first line is {ready: true}.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';
import { launchFirefox } from './firefox.mjs';

const [kind, downloads, secureOrigin] = process.argv.slice(2);

async function launchChromium() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-netns-chromium-'));
  const browser = await puppeteer.launch({
    browser: 'chrome',
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir,
    downloadBehavior: { policy: 'allow', downloadPath: downloads },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
      ...(secureOrigin ? [`--unsafely-treat-insecure-origin-as-secure=${secureOrigin}`] : [])],
  });
  return {
    browser,
    close: async () => {
      await browser.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

const launched = kind === 'firefox'
  ? await launchFirefox({ downloads, prefs: secureOrigin ? { 'dom.securecontext.allowlist': new URL(secureOrigin).hostname } : {} })
  : await launchChromium();
const page = await launched.browser.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
const context = { browser: launched.browser, page, errors };
const write = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
// The driver gone: the browser goes too.
process.stdout.on('error', async () => {
  await launched.close();
  process.exit(0);
});

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  const { id, fn, arg } = JSON.parse(line);
  try {
    const run = new Function(`return (${fn});`)();
    write({ id, value: (await run(context, arg)) ?? null });
  } catch (e) {
    write({ id, error: String(e && e.stack ? e.stack : e) });
  }
});
lines.on('close', async () => {
  await launched.close();
  process.exit(0);
});
write({ ready: true });
