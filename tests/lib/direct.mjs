// Helpers for the direct path between two real host windows: choosing files through the
// host's own chooser (so the host hands out tokens), the page's file items, the staging folder.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchHost, pairHosts, useSignaling, waitFor } from './host.mjs';

export const MIB = 1024 * 1024;
export const DIRECT_SENT_TITLE = 'Sent straight from this device to the other one';
const js = (value) => JSON.stringify(value);

// Records the control messages of the direct path this page sends, and can hold back its hello.
const HELLO_LOG = `(() => {
  window.__hellos = [];
  window.__dropHello = false;
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('"direct_hello"')) {
      window.__hellos.push(JSON.parse(data));
      if (window.__dropHello) return undefined;
    }
    return send.call(this, data);
  };
  return true;
})()`;

// The lists a host's chooser reads, in folders removed as the test process ends.
const choiceFolders = new Set();
process.once('exit', () => {
  for (const folder of choiceFolders) fs.rmSync(folder, { recursive: true, force: true });
});
export function choiceList() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-choice-'));
  choiceFolders.add(folder);
  return path.join(folder, 'chosen');
}

// A host whose file chooser answers with what the test lists (DROPWAVE_TEST_FILE_CHOICE).
export async function launchDirectHost(options = {}) {
  const list = choiceList();
  const host = await launchHost({ ...options, env: { ...(options.env || {}), DROPWAVE_TEST_FILE_CHOICE: list } });
  host.choiceList = list;
  await host.evaluate(HELLO_LOG);
  return host;
}

// Chooses files with the paperclip, as a person does: the host's chooser answers.
export async function chooseByDialog(host, files) {
  fs.writeFileSync(host.choiceList, files.join('\n'));
  const r = await host.cdp.send('Runtime.evaluate', {
    expression: "document.getElementById('select-file-btn').click(); true", userGesture: true,
  });
  if (r.exceptionDetails) throw new Error('the chooser could not be opened');
}

export const item = (dir, name) => `Array.from(document.querySelectorAll('#chat-history .file-message.${dir}'))`
  + `.filter((i) => i.querySelector('.file-name').textContent === ${js(name)}).pop()`;

export function itemState(host, dir, name) {
  return host.evaluate(`(() => {
    const i = ${item(dir, name)};
    if (!i) return null;
    return { action: i.querySelector('.action-area').textContent, title: i.title,
      progress: i.querySelector('.file-progress').value, failed: i.classList.contains('failed'),
      cancelled: i.classList.contains('cancelled'), saved: i.querySelector('.file-saved-to')?.textContent || '',
      savedPath: i.querySelector('.file-saved-to')?.dataset.path || '' };
  })()`);
}

export const waitAction = (host, dir, name, text, timeout = 120000) => host.waitFor(
  `(${item(dir, name)})?.querySelector('.action-area').textContent === ${js(text)}`, { timeout });
export const waitProgress = (host, dir, name, atLeast) => host.waitFor(
  `(${item(dir, name)})?.querySelector('.file-progress').value >= ${atLeast}`, { timeout: 120000 });

// A file of `size` bytes: one random MiB repeated (cheap to make), the tail cut.
export function bigFile(dir, name, size) {
  const file = path.join(dir, name);
  const block = crypto.randomBytes(MIB);
  const fd = fs.openSync(file, 'w');
  for (let at = 0; at < size; at += MIB) fs.writeSync(fd, block, 0, Math.min(MIB, size - at));
  fs.closeSync(fd);
  return file;
}

export function sha256(file) {
  const r = spawnSync('sha256sum', [file], { encoding: 'utf8' });
  return r.stdout.split(' ')[0];
}

// Presses Download on the received item and checks the saved bytes against `source`.
export async function downloadMatches(host, source) {
  const name = path.basename(source);
  await waitAction(host, 'received', name, ' Download');
  await host.evaluate(`(${item('received', name)}).querySelector('.download-btn').click(); true`);
  await host.waitFor(`(${item('received', name)}).querySelector('.file-saved-to')?.textContent.startsWith('Saved to ')`,
    { timeout: 60000 });
  const saved = (await itemState(host, 'received', name)).savedPath;
  if (sha256(saved) !== sha256(source)) throw new Error(`${saved} differs from ${source}`);
  return saved;
}

// The staging root of a host's home, and the files in its run folders.
export function stagingRoot(home) {
  return path.join(home, '.local', 'share', 'Kestrovane Dropwave', 'staging');
}

export function stagedRuns(home) {
  const root = stagingRoot(home);
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root).filter((n) => n.startsWith('run-') && !n.endsWith('.lock'))
    .map((n) => ({ run: n, files: fs.readdirSync(path.join(root, n)) }));
}

// The listening port each host put in its hello.
export async function helloPort(host) {
  return waitFor(() => host.evaluate('window.__hellos.length > 0 && window.__hellos.at(-1).port'),
    { what: 'the page\'s direct_hello' });
}

// Two windows paired in LAN mode: `sharer` (whose device name is `name`) shares, `joiner`
// connects to it, the sharer consents, and both show the session.
export async function pairOnLan(sharer, joiner, name) {
  const click = (host, sel) => host.evaluate(`document.querySelector(${js(sel)}).click(); true`);
  const user = `lan-user-${name}`;
  for (const h of [sharer, joiner]) await click(h, '#select-lan-btn');
  await sharer.waitFor("document.getElementById('status-message').textContent.length > 0");
  await click(sharer, '#toggle-lan-share-btn');
  await joiner.waitFor(`!!document.getElementById(${js(user)}) && !document.querySelector(${js(`#${user} .connect-btn`)}).disabled`,
    { timeout: 30000 });
  await click(joiner, `#${user} .connect-btn`);
  await sharer.waitFor("!document.getElementById('lan-consent').classList.contains('hidden')", { timeout: 30000 });
  await click(sharer, '#lan-consent-accept');
  for (const h of [sharer, joiner]) {
    await h.waitFor("document.getElementById('status-message').textContent === 'Session active.'", { timeout: 30000 });
  }
}

// Two direct hosts paired online through the signaling server at `signalUrl`, once the first
// has sent its direct_hello. Each is put in `hosts` as soon as it runs, for the caller to close.
export async function pairedDirectHosts(signalUrl, hosts) {
  useSignaling(signalUrl);
  const a = await launchDirectHost();
  hosts.push(a);
  const b = await launchDirectHost();
  hosts.push(b);
  await pairHosts(a, b);
  await helloPort(a);
  return { a, b };
}
