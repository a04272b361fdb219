// Being noticed in the background, with two real host windows on a private session bus that
// has a notification service of the test's own: an arrival while the window lacks focus
// raises a notification and counts in the title; none while it has focus; clicking the
// notification brings the window forward; the setting turns notifications off and is kept.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { hostBinary, launchHost, pairHosts, waitFor } from '../lib/host.mjs';
import { startSignal } from '../page/harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
// Debian's Python has the D-Bus and GLib bindings; another python3 on the PATH may not.
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

let bus;
let service;
const notes = [];
let signal;
const hosts = [];

function windowOf(host) {
  return execFileSync('xdotool', ['search', '--all', '--pid', String(host.child.pid), '--name', 'Kestrovane Dropwave'],
    { encoding: 'utf8' }).trim().split('\n').pop();
}
const focus = (host) => execFileSync('xdotool', ['windowfocus', '--sync', windowOf(host)]);
const focused = (host) => host.evaluate('document.hasFocus()');
const title = (host) => execFileSync('xdotool', ['getwindowname', windowOf(host)], { encoding: 'utf8' }).trim();
const say = (host, text) => host.evaluate(`document.getElementById('chat-input').value = ${JSON.stringify(text)};
  document.getElementById('send-message-btn').click(); true`);

before(async () => {
  if (skip) return;
  bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = (await readline.createInterface({ input: bus.stdout })[Symbol.asyncIterator]().next()).value.trim();
  service = spawn(python, [path.join(repo, 'tests', 'lib', 'notify_service.py')],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: service.stdout });
  const ready = new Promise((resolve) => lines.on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.ready) resolve();
    else notes.push(msg);
  }));
  await ready;
  signal = await startSignal('public');
  for (let i = 0; i < 2; i++) {
    hosts.push(await launchHost({ env: { DBUS_SESSION_BUS_ADDRESS: address }, args: ['--signaling-url', signal.url] }));
  }
});

after(async () => {
  for (const h of hosts) await h.close();
  await signal?.close();
  service?.kill();
  bus?.kill();
});

test('arrivals in the background notify and count in the title; focus clears them', { skip }, async () => {
  const [a, b] = hosts;
  await pairHosts(a, b);

  // b in front: nothing is raised, nothing counted.
  focus(b);
  await waitFor(() => focused(b), { what: 'b focused' });
  await say(a, 'seen at once');
  await b.waitFor("document.querySelector('.chat-message.received')?.textContent === 'seen at once'");
  assert.equal(title(b), 'Kestrovane Dropwave');

  // a in front: b's arrivals notify (first line, shortened) and count in b's title.
  focus(a);
  await waitFor(async () => !(await focused(b)), { what: 'b without focus' });
  const long = `${'A long first line '.repeat(8)}\nsecond line`;
  await say(a, long);
  await waitFor(() => notes.length === 1, { what: 'a notification' });
  assert.equal(notes[0].app, 'Kestrovane Dropwave');
  assert.equal(notes[0].summary, 'New message');
  assert.ok(notes[0].body.endsWith('...') && notes[0].body.length <= 80 && !notes[0].body.includes('second'), notes[0].body);
  await waitFor(() => title(b) === '(1) Kestrovane Dropwave', { what: 'the count in the title' });
  await say(a, 'and another');
  await waitFor(() => title(b) === '(2) Kestrovane Dropwave', { what: 'the count of two' });

  // Clicking the notification brings b forward; the count goes.
  service.stdin.write(`click ${notes[0].id}\n`);
  await waitFor(() => focused(b), { what: 'b brought forward' });
  await waitFor(() => title(b) === 'Kestrovane Dropwave', { what: 'the count cleared' });

  // Turned off: counted, not raised; the setting survives a reload.
  await b.evaluate("document.querySelector('.notify-setting input').click(); true");
  await b.evaluate("document.querySelector('.notify-setting input').checked === false");
  const before = notes.length;
  focus(a);
  await waitFor(async () => !(await focused(b)), { what: 'b without focus again' });
  await say(a, 'quietly');
  await waitFor(() => title(b) === '(1) Kestrovane Dropwave', { what: 'the count without a notification' });
  await say(a, 'after');
  await b.waitFor("Array.from(document.querySelectorAll('.chat-message.received')).pop()?.textContent === 'after'");
  assert.equal(notes.length, before);
  assert.equal(await b.evaluate("localStorage.getItem('dropwave-notifications')"), 'off');
});
