// The real host window under Xvfb, driven through the DevTools protocol.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chooseFiles, hostBinary, launchHost, pairHosts, waitFor } from '../lib/host.mjs';
import { startSignal } from '../page/harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const pageDir = process.env.DROPWAVE_PAGE_DIR || path.join(repo, 'src');
const skip = !process.env.DISPLAY || !fs.existsSync(hostBinary) ? 'needs DISPLAY and the built host' : false;

// XHR, since Qt 6.4 does not let fetch() reach custom schemes.
const get = (url) => `new Promise((resolve) => {
  const x = new XMLHttpRequest();
  x.open('GET', ${JSON.stringify(url)});
  x.onload = () => resolve({ status: x.status, type: x.getResponseHeader('content-type'), body: x.responseText });
  x.onerror = () => resolve({ status: -1 });
  x.send();
})`;

const call = (command, args) => `window.dropwaveHost.invoke(${JSON.stringify(command)}${
  args === undefined ? '' : `, ${JSON.stringify(args)}`}).then((v) => ({ ok: v }), (e) => ({ err: e }))`;

describe('host window', { skip }, () => {
  let host;
  before(async () => { host = await launchHost(); });
  after(async () => { await host?.close(); });

  test('opens the start page on the secure page origin at 900 x 750', async () => {
    const info = await host.evaluate(`({ title: document.title, w: innerWidth, h: innerHeight,
      origin: location.origin, secure: isSecureContext, bridge: typeof window.dropwaveHost.invoke })`);
    assert.deepEqual(info, { title: 'Kestrovane Dropwave', w: 900, h: 750, origin: 'dropwave://app', secure: true,
      bridge: 'function' });
  });

  test('bridge answers every call with the exact result or error text', async () => {
    const cases = [
      ['get_local_ip', {}, { ok: /^\d{1,3}(\.\d{1,3}){3}$/ }],
      ['get_local_ip', { ignored: [1, 2] }, { ok: /^\d{1,3}(\.\d{1,3}){3}$/ }],
      ['stop_lan_services', undefined, { ok: null }],
      ['start_lan_broadcast', undefined, { err: 'invalid args `name` for command `start_lan_broadcast`: command start_lan_broadcast missing required key name' }],
      ['start_lan_broadcast', { name: 5 }, { err: 'invalid args `name` for command `start_lan_broadcast`: invalid type: integer `5`, expected a string' }],
      ['start_lan_broadcast', { name: 1.5 }, { err: 'invalid args `name` for command `start_lan_broadcast`: invalid type: floating point `1.5`, expected a string' }],
      ['start_lan_broadcast', { name: null }, { err: 'invalid args `name` for command `start_lan_broadcast`: invalid type: null, expected a string' }],
      ['start_lan_broadcast', { name: true }, { err: 'invalid args `name` for command `start_lan_broadcast`: invalid type: boolean `true`, expected a string' }],
      ['start_lan_broadcast', { name: ['a'] }, { err: 'invalid args `name` for command `start_lan_broadcast`: invalid type: sequence, expected a string' }],
      ['start_lan_broadcast', { name: { a: 1 } }, { err: 'invalid args `name` for command `start_lan_broadcast`: invalid type: map, expected a string' }],
      ['Get_Local_IP', {}, { err: 'command Get_Local_IP not found' }],
      ['', {}, { err: 'command  not found' }],
      ['get_local_ip\u00e9', {}, { err: 'command get_local_ip\u00e9 not found' }],
    ];
    for (const [command, args, want] of cases) {
      const got = await host.evaluate(call(command, args));
      if (want.ok instanceof RegExp) assert.match(got.ok, want.ok, command);
      else assert.deepEqual(got, want, `${command} ${JSON.stringify(args)}`);
    }
  });

  test('calls are answered once each, in order', async () => {
    const stopLines = () => host.stdout().split('\n').filter((l) => l === 'Stopping services...').length;
    const before = stopLines();
    const order = await host.evaluate(`(async () => {
      const seen = [];
      const calls = [];
      for (let i = 0; i < 40; i++) {
        const name = i % 3 === 0 ? 'nope' + i : (i % 3 === 1 ? 'get_local_ip' : 'stop_lan_services');
        calls.push(window.dropwaveHost.invoke(name, {}).then(() => seen.push(i), () => seen.push(i)));
      }
      await Promise.all(calls);
      return seen;
    })()`);
    assert.deepEqual(order, [...Array(40).keys()]);
    // One line per call, though nothing was running. The pipe may lag the answers.
    await waitFor(() => stopLines() - before >= 13, { timeout: 10000, what: '13 lines' });
    await host.evaluate("window.dropwaveHost.invoke('get_local_ip', {})");
    assert.equal(stopLines() - before, 13);
  });

  test('listen resolves with an unsubscribe function and checks the event name', async () => {
    const r = await host.evaluate(`(async () => {
      const un = await window.dropwaveHost.event.listen('peer-found', () => {});
      const bad = await window.dropwaveHost.event.listen('peer found', () => {}).then(() => 'resolved', (e) => e);
      const ok = await window.dropwaveHost.event.listen('a/b:c_d-9', () => {}).then(() => 'resolved');
      un();
      return { un: typeof un, bad, ok };
    })()`);
    assert.deepEqual(r, { un: 'function',
      bad: 'Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.', ok: 'resolved' });
  });

  test('serves the page files byte for byte; query, fragment and absent paths', async () => {
    const index = fs.readFileSync(path.join(pageDir, 'index.html'), 'latin1');
    const home = await host.evaluate(get('dropwave://app/'));
    assert.equal(home.status, 200);
    assert.equal(home.type, 'text/html');
    assert.equal(home.body, index);
    assert.match(index, /\r\n/);

    for (const [url, file, type] of [['./renderer.js?v=1#top', 'renderer.js', 'text/javascript'],
      ['styles.css#x', 'styles.css', 'text/css']]) {
      const r = await host.evaluate(get(url));
      assert.equal(r.type, type, url);
      assert.equal(r.body, fs.readFileSync(path.join(pageDir, file), 'latin1'), url);
    }
    for (const url of ['/favicon.ico', '/no/such/thing.js?x=1']) {
      const r = await host.evaluate(get(url));
      assert.deepEqual([r.status, r.type, r.body === index], [200, 'text/html', true], url);
    }
    const sio = await host.evaluate(get('vendor/socket.io/socket.io.min.js'));
    assert.match(sio.body, /Socket\.IO v4\.5\.4/);
  });

  test('the page reads no local file, and its own files, fonts and libraries still load', async () => {
    for (const url of ['file:///etc/hostname', 'file:///etc/passwd']) {
      assert.deepEqual(await host.evaluate(get(url)), { status: -1 }, url);
    }
    // Loaded faces, not check(): check() is also true for a family with no face at all.
    const page = await host.evaluate(`Promise.all([document.fonts.load('600 16px Montserrat'),
      document.fonts.load('900 16px "Font Awesome 6 Free"')]).then(([m, i]) => ({
      sio: typeof io, montserrat: m.length > 0, icons: i.length > 0, sheets: document.styleSheets.length }))`);
    assert.deepEqual(page, { sio: 'function', montserrat: true, icons: true, sheets: 3 });
  });

  test('the page may write to the clipboard', async () => {
    await host.cdp.send('Page.bringToFront');
    // The window takes focus asynchronously; a busy machine may take a while.
    await host.waitFor('document.hasFocus()', { timeout: 20000 });
    const r = await host.evaluate(`navigator.clipboard.writeText('123456').then(() => 'ok', (e) => e.message)`);
    assert.equal(r, 'ok');
  });

  test('the main frame never leaves the page origin', async () => {
    await host.evaluate(`location.href = 'http://127.0.0.1:9/elsewhere'; 1`);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await host.evaluate('location.origin'), 'dropwave://app');
  });

  test('downloads land in the Downloads folder without overwriting', async () => {
    await host.evaluate(`(() => {
      for (let i = 0; i < 3; i++) {
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob(['payload ' + i]));
        a.download = 'report.tar.gz';
        document.body.appendChild(a); a.click(); a.remove();
      }
      return true;
    })()`);
    const dir = path.join(host.home, 'Downloads');
    const names = await waitFor(() => {
      const n = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => !f.endsWith('download')).sort() : [];
      return n.length === 3 ? n : null;
    }, { what: 'three downloads' });
    assert.deepEqual(names, ['report.tar (1).gz', 'report.tar (2).gz', 'report.tar.gz']);
    const bodies = names.map((n) => fs.readFileSync(path.join(dir, n), 'utf8')).sort();
    assert.deepEqual(bodies, ['payload 0', 'payload 1', 'payload 2']);
  });

  test('download names are made safe and fit; a save that fails is reported to the page', async () => {
    const dir = path.join(host.home, 'Downloads');
    const saved = () => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => !f.endsWith('download')) : []);
    const before = saved().length;
    const offer = (name, body) => host.evaluate(`(() => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([${JSON.stringify(body)}]));
      a.download = ${JSON.stringify(name)};
      document.body.appendChild(a); a.click(); a.remove();
      return a.href;
    })()`);
    const wanted = new Map([
      [`${'n'.repeat(300)}.png`, `${'n'.repeat(240)}.png`],  // 255 bytes less the webview's ".crdownload"
      ['a\u202Egnp.exe', 'agnp.exe'],
      ['CON.txt', '_CON.txt'],
      ['trailing. . ', 'trailing'],
    ]);
    for (const name of wanted.keys()) await offer(name, name);
    await waitFor(() => saved().length === before + wanted.size, { what: 'four more downloads' });
    for (const [name, file] of wanted) {
      assert.equal(fs.readFileSync(path.join(dir, file), 'utf8'), name, file);
    }

    await host.evaluate(`window.failedSaves = [];
      window.dropwaveHost.event.listen('download-failed', (e) => window.failedSaves.push(e.payload)).then(() => true)`);
    const aside = `${dir}.aside`;
    fs.renameSync(dir, aside);
    fs.writeFileSync(dir, 'a file where the folder should be');
    try {
      const url = await offer('lost.txt', 'lost');
      const [failure] = await waitFor(() => host.evaluate('window.failedSaves.length ? window.failedSaves : null'),
        { what: 'the download-failed event' });
      assert.equal(failure.url, url);
      assert.equal(failure.name, 'lost.txt');
      assert.equal(typeof failure.error, 'string');
      assert.ok(failure.error.length > 0);
    } finally {
      fs.rmSync(dir);
      fs.renameSync(aside, dir);
    }
  });

  test('a download named by save_folder is written out as a folder; a malformed one leaves nothing', async () => {
    const dir = path.join(host.home, 'Downloads');
    const listing = () => fs.readdirSync(dir).sort();
    await host.evaluate(`window.folderSaves = [];
      Promise.all(['download-saved', 'download-failed'].map((name) => window.dropwaveHost.event.listen(name,
        (e) => window.folderSaves.push({ event: name, ...e.payload })))).then(() => true)`);
    const save = async (name, stream) => {
      const before = await host.evaluate('window.folderSaves.length');
      const url = await host.evaluate(`(async () => {
        const bytes = Uint8Array.from(atob(${JSON.stringify(stream.toString('base64'))}), (c) => c.charCodeAt(0));
        const url = URL.createObjectURL(new Blob([bytes]));
        await window.dropwaveHost.invoke('save_folder', { url, name: ${JSON.stringify(name)} });
        const a = document.createElement('a');
        a.href = url;
        a.download = ${JSON.stringify(name)};
        document.body.appendChild(a); a.click(); a.remove();
        return url;
      })()`);
      const outcome = await waitFor(() => host.evaluate(`window.folderSaves[${before}] || null`),
        { what: `the outcome for ${name}` });
      assert.equal(outcome.url, url);
      assert.equal(outcome.name, name);
      return outcome;
    };
    const before = listing();
    const saved = await save('Trip\u202e', folderStream([
      [1, 'a/b.txt', 'b'], [1, 'a/empty.txt', ''], [2, 'empty'], [1, '../../escape.txt', 'e']]));
    assert.deepEqual(saved, { event: 'download-saved', url: saved.url, name: 'Trip\u202e',
      path: path.join(dir, 'Trip'), shown: '~/Downloads/Trip', canOpen: false, folder: { files: 3, bytes: 2 } });
    assert.deepEqual(listing(), [...before, 'Trip'].sort());
    const tree = fs.readdirSync(saved.path, { recursive: true }).sort();
    assert.deepEqual(tree, ['a', path.join('a', 'b.txt'), path.join('a', 'empty.txt'), 'empty', 'escape.txt']);
    assert.equal(fs.readFileSync(path.join(saved.path, 'a', 'b.txt'), 'utf8'), 'b');
    assert.equal(fs.readFileSync(path.join(saved.path, 'escape.txt'), 'utf8'), 'e');
    assert.deepEqual(await host.evaluate(call('open_download', { path: saved.path })),
      { err: `path \`${saved.path}\` is a folder, not a file; show it in its folder` });

    const failed = await save('Broken', folderStream([[1, 'a/b.txt', 'b']]).subarray(0, -1));
    assert.equal(failed.event, 'download-failed');
    assert.equal(failed.error, 'The received folder is malformed: it ends early');
    assert.deepEqual(listing(), [...before, 'Trip'].sort());
    // The staged streams are gone too.
    const staged = fs.readdirSync(host.home, { recursive: true }).filter((f) => f.includes('.dwfold'));
    assert.deepEqual(staged, []);
  });
});

// A folder stream (docs/folder-transfer.md) of [kind, path, contents] entries.
function folderStream(entries) {
  const parts = [Buffer.from('DWFOLD01')];
  for (const [kind, name, data] of entries) {
    const head = Buffer.alloc(3);
    head[0] = kind;
    head.writeUInt16BE(Buffer.byteLength(name), 1);
    parts.push(head, Buffer.from(name));
    if (kind === 1) {
      const size = Buffer.alloc(8);
      size.writeBigUInt64BE(BigInt(Buffer.byteLength(data)));
      parts.push(size, Buffer.from(data));
    }
  }
  parts.push(Buffer.from([0]));
  return Buffer.concat(parts);
}

describe('host process', { skip }, () => {
  test('closing the window ends the process with status 0; a second instance runs alongside', async () => {
    const a = await launchHost();
    const b = await launchHost({ home: a.home });  // same profile folder
    try {
      assert.equal(await b.evaluate('document.title'), 'Kestrovane Dropwave');
      assert.equal(await a.evaluate('document.title'), 'Kestrovane Dropwave');
      // Close a's window the way a window manager's close button does.
      const ids = execFileSync('xdotool', ['search', '--all', '--pid', String(a.child.pid), '--name',
        '^Kestrovane Dropwave$'], { encoding: 'utf8' }).trim().split('\n');
      for (const id of ids) execFileSync('python3', [path.join(repo, 'tests', 'lib', 'wm_close.py'), id]);
      const result = await Promise.race([a.exited, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
      assert.deepEqual(result, { code: 0, signal: null });
      assert.equal(await b.evaluate('1 + 1'), 2);
    } finally {
      await a.close();
      await b.close();
    }
  });

  test('no usable display: one line saying what is needed, status 3, no window', () => {
    const r = spawnSync(hostBinary, [], {
      env: { ...process.env, DISPLAY: ':65000', WAYLAND_DISPLAY: '', QT_QPA_PLATFORM: 'xcb', QTWEBENGINE_DISABLE_SANDBOX: '1' },
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(r.status, 3, r.stderr);
    // The suggested command names the program as it was started.
    assert.equal(r.stderr, 'kestrovane-dropwave: no graphical session: the window needs an X11 or Wayland display '
      + `(DISPLAY or WAYLAND_DISPLAY); without one, run it under a virtual display: xvfb-run -a ${hostBinary} `
      + '(xvfb-run is in Debian\'s xvfb package)\n');
  });

  test('quiet by default: no line from Qt, Chromium or the page; --verbose shows them', async (t) => {
    // Qt warns of a missing runtime folder, to nobody's benefit, and makes runtime-$USER in the
    // temporary folder: one inside a home of the test's own, removed with it.
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-home-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    fs.mkdirSync(path.join(home, 'tmp'));
    const env = { XDG_RUNTIME_DIR: '', TMPDIR: path.join(home, 'tmp') };
    const quiet = await launchHost({ env, home });
    await quiet.evaluate('console.error("page says hello"); true');
    await quiet.close();
    // The DevTools line is the tests' own remote debugging port speaking.
    assert.equal(quiet.stderr().replace(/^\n?DevTools listening on .*\n\n?/m, ''), '');
    // Standard output holds only the stop line, written for the page's call as it enters online mode.
    assert.match(quiet.stdout(), /^(Stopping services\.\.\.\n)*$/);
    const loud = await launchHost({ env, home, args: ['--verbose'] });
    await loud.evaluate('console.error("page says hello"); true');
    await waitFor(() => loud.stderr().includes('page says hello'), { what: 'the page console on standard error' });
    await loud.close();
    assert.match(loud.stderr(), /XDG_RUNTIME_DIR/);
  });
});

// The renderer processes of the host with process id `pid`: forked from the webview's zygote
// (so its grandchildren), or started with --type=renderer where there is no zygote.
function rendererPids(pid) {
  const parent = new Map();
  const renderers = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes('QtWebEngineProcess')) renderers.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return renderers.filter((p) => {
    const cmdline = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8');
    return (cmdline.includes('--type=renderer') && parent.get(p) === pid) || parent.get(parent.get(p)) === pid;
  });
}

// The title may lead with a count of unread arrivals: "(2) Kestrovane Dropwave".
function requestClose(host) {
  const ids = execFileSync('xdotool', ['search', '--all', '--pid', String(host.child.pid), '--name',
    '^(\\([0-9]+\\) )?Kestrovane Dropwave$'], { encoding: 'utf8' }).trim().split('\n');
  for (const id of ids) execFileSync('python3', [path.join(repo, 'tests', 'lib', 'wm_close.py'), id]);
  return ids;
}

const exitedWithin = (host, ms) => Promise.race([host.exited, new Promise((r) => setTimeout(() => r('still running'), ms))]);


describe('closing with a close guard set', { skip }, () => {
  test('the page asks while it lives; once its process is killed, a close request ends the host', async () => {
    // A received file never saved: what the page counts as lost by closing.
    const signal = await startSignal('public');
    const sender = await launchHost({ args: ['--signaling-url', signal.url] });
    const host = await launchHost({ args: ['--signaling-url', signal.url] });
    try {
      await pairHosts(sender, host);
      const file = path.join(sender.home, 'notes.txt');
      fs.writeFileSync(file, 'never saved');
      await chooseFiles(sender, [file]);
      await host.waitFor("document.querySelector('#chat-history .file-message.received .download-btn:not([disabled])') !== null");
      requestClose(host);
      await host.waitFor(`!document.getElementById('close-dialog').classList.contains('hidden')`);
      assert.equal(host.child.exitCode, null);

      const renderers = rendererPids(host.child.pid);
      assert.ok(renderers.length > 0, 'a renderer process of the host');
      for (const pid of renderers) process.kill(pid, 'SIGKILL');
      requestClose(host);
      assert.deepEqual(await exitedWithin(host, 15000), { code: 0, signal: null });
    } finally {
      await host.close();
      await sender.close();
      await signal.close();
    }
  });

  test('closing the window in an idle session: it closes at once, and the other window says it was closed', async () => {
    const signal = await startSignal('public');
    const a = await launchHost({ args: ['--signaling-url', signal.url] });
    const b = await launchHost({ args: ['--signaling-url', signal.url] });
    try {
      await pairHosts(a, b);
      requestClose(a);
      assert.deepEqual(await exitedWithin(a, 15000), { code: 0, signal: null });
      await b.waitFor("!document.getElementById('session-ended-notice').classList.contains('hidden')");
      assert.equal(await b.evaluate("document.getElementById('session-ended-text').textContent"),
        'The other person closed the app, which ended the session.');
    } finally {
      await a.close();
      await b.close();
      await signal.close();
    }
  });

  test('a page that does not answer: the window asks natively, and Close Anyway ends the host', async () => {
    const host = await launchHost();
    const renderers = [];
    try {
      await host.evaluate(`window.dropwaveHost.invoke('set_close_guard', { reason: 'a transfer is still running' })`);
      renderers.push(...rendererPids(host.child.pid));
      for (const pid of renderers) process.kill(pid, 'SIGSTOP');
      const [main] = requestClose(host);
      // The question is a second window of the host's, over the main one.
      const windows = () => execFileSync('xdotool', ['search', '--all', '--pid', String(host.child.pid), '--name', ''],
        { encoding: 'utf8' }).trim().split('\n');
      const dialog = await waitFor(() => windows().find((id) => id !== main), { timeout: 15000,
        what: 'the native close question' });
      assert.equal(host.child.exitCode, null);
      // Stay has the focus; Tab moves it to Close Anyway.
      execFileSync('xdotool', ['key', '--window', dialog, 'Tab', 'space']);
      assert.deepEqual(await exitedWithin(host, 15000), { code: 0, signal: null });
    } finally {
      for (const pid of renderers) {
        try { process.kill(pid, 'SIGCONT'); } catch { /* gone with the host */ }
      }
      await host.close();
    }
  });
});
