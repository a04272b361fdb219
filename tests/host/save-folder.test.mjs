// The folder received files are saved into, in real host windows: chosen in the host's folder
// chooser (answered by the test's list), shown short, used by the next Download and remembered
// by the next run of the same installation.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { hostBinary, launchHost, pairHosts, sendFile, useSignaling, waitFor } from '../lib/host.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const WAIT = { timeout: 60000 };
const shownFolder = (host) => host.evaluate("document.getElementById('save-folder-path').textContent");

let signal = null;
const homes = [];

before(async () => {
  if (skip) return;
  signal = await startSignal('public');
  useSignaling(signal.url);
});

after(async () => {
  await signal?.close();
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

test('a chosen folder is used for saves and remembered by the next run', { skip }, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-home-'));
  homes.push(home);
  const chosen = path.join(home, 'Received here');
  fs.mkdirSync(chosen);
  const list = path.join(home, 'choice.txt');
  fs.writeFileSync(list, `${chosen}\n`);
  const env = { DROPWAVE_TEST_FILE_CHOICE: list };

  let b = await launchHost({ home, env });
  const a = await launchHost();
  try {
    await b.waitFor("document.getElementById('save-folder-path').textContent === '~/Downloads'", WAIT);
    await b.evaluate("document.getElementById('save-folder-btn').click(); true");
    await b.waitFor("document.getElementById('save-folder-path').textContent === '~/Received here'", WAIT);
    assert.equal(await b.evaluate("document.getElementById('save-folder-path').title"), chosen);

    await pairHosts(a, b);
    const bytes = Buffer.from('the numbers\n'.repeat(1000));
    assert.deepEqual(await sendFile(a, b, 'report.txt', bytes, chosen), bytes);
    await b.waitFor("Array.from(document.querySelectorAll('.file-saved-to'))"
      + ".some((e) => e.textContent === 'Saved to ~/Received here/report.txt')", WAIT);
    assert.equal(fs.existsSync(path.join(home, 'Downloads', 'report.txt')), false);
    // The sender hears the file was saved.
    await a.waitFor("Array.from(document.querySelectorAll('#chat-history .file-message.sent'))"
      + ".some((e) => e.querySelector('.action-area').textContent === ' Saved')", WAIT);

    await b.close();
    b = await launchHost({ home });
    await b.waitFor("document.getElementById('save-folder-path').textContent === '~/Received here'", WAIT);
    assert.deepEqual(await b.evaluate("window.dropwaveHost.invoke('get_download_folder', {})"),
      { path: chosen, shown: '~/Received here' });
  } finally {
    await a.close();
    await b.close();
  }
  // A folder that went away: saves go to Downloads again, and the choice is kept for its return.
  fs.rmSync(chosen, { recursive: true });
  const c = await launchHost({ home });
  try {
    assert.deepEqual(await c.evaluate("window.dropwaveHost.invoke('get_download_folder', {})"),
      { path: path.join(home, 'Downloads'), shown: '~/Downloads' });
  } finally {
    await c.close();
  }
  assert.match(fs.readFileSync(path.join(home, '.config', 'Kestrovane Dropwave', 'settings.ini'), 'utf8'),
    /Received here/);
});
