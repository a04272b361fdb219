// The LAN tab with a stand-in host bridge: the discovery list from host events, sharing
// (refused, then granted), and connecting to a found user through a LAN signaling server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { freePort, launchBrowser, openPage, startSignal, startStaticServer } from './harness.mjs';

// A deadline, not a pause: while a loaded machine starts windows, a page may need several of its
// 3 s connection tries, 1, 2, 4, 8 and 15 s apart.
const WAIT = { timeout: 90000 };

let web;
let lanServer;
let browser;
let page;
// This page's own LAN port, handed to it as the host would: nothing waits on a fixed port.
let LOCAL_SIGNALING_PORT;

const statusOf = () => page.textContent('#status-message');
const waitStatus = (text) => page.waitForFunction(
  (t) => document.getElementById('status-message').textContent === t, text, WAIT);
const emit = (name, payload) => page.evaluate(([n, p]) => window.__emitHostEvent(n, p), [name, payload]);
const listing = () => page.$$eval('.user-discovery-section > #lan-user-list > *', (els) => els.map((e) => (
  e.classList.contains('placeholder-text') ? `placeholder:${e.textContent}` : `${e.id}|${e.textContent}`)));
const callsSince = (n) => page.evaluate((i) => window.__bridge.calls.slice(i).map((c) => c.command), n);
const callCount = () => page.evaluate(() => window.__bridge.calls.length);
const answer = (command, value) => page.evaluate(([c, v]) => { window.__bridge.answers[c] = { value: v }; }, [command, value]);

before(async () => {
  web = await startStaticServer();
  lanServer = await startSignal('lan');
  browser = await launchBrowser();
  // No public service is needed here: the page starts online and fails over to the LAN tab.
  LOCAL_SIGNALING_PORT = await freePort();
  page = await openPage(browser.context, web.url, { signalingUrl: 'http://127.0.0.1:9', lanPort: LOCAL_SIGNALING_PORT });
  await waitStatus('Could not connect to public server. Trying again...');
});

after(async () => {
  await browser?.close();
  await lanServer?.close();
  await web?.close();
});

test('LAN tab: entry, discovery list, names shown literally', async () => {
  const n = await callCount();
  await page.click('#select-lan-btn');
  assert.equal(await statusOf(), 'Ready to share or discover on the local network.');
  assert.deepEqual(await callsSince(n), ['start-lan-discovery']);
  assert.equal(await page.getAttribute('#lan-mode-view', 'class'), 'mode-view active');
  assert.equal(await page.getAttribute('#online-mode-view', 'class'), 'mode-view hidden');
  assert.equal(await page.getAttribute('#select-lan-btn', 'class'), 'button-tab active');
  assert.deepEqual(await listing(), ['placeholder:Searching for users...']);

  await emit('peer-found', { name: 'Alice', host: '127.0.0.1', port: 1 });
  await emit('peer-found', { name: 'Alice', host: '127.0.0.1', port: 2 });
  await emit('peer-found', { name: '<b>Bob</b>', host: '127.0.0.1', port: 3 });
  // A name that matches another element's id suffix must not reach that element.
  await emit('peer-found', { name: 'list', host: '127.0.0.1', port: 4 });
  // An address that would change what the URL names is not listed.
  await emit('peer-found', { name: 'Mallory', host: 'evil.example/x?', port: 5 });
  assert.deepEqual(await listing(), [
    'lan-user-Alice|AliceConnect', 'lan-user-<b>Bob</b>|<b>Bob</b>Connect', 'lan-user-list|listConnect']);
  assert.equal(await page.$$eval('#lan-user-list b', (els) => els.length), 0);

  // The item named "list" carries the list's own id; it must not take the list's look.
  assert.equal(await page.$eval('.user-discovery-section > #lan-user-list > #lan-user-list',
    (el) => getComputedStyle(el).boxShadow), 'none');
  await emit('peer-lost', { name: 'list' });
  assert.equal(await page.$$eval('#lan-user-list', (els) => els.length), 1);
  await emit('peer-lost', { name: 'Alice' });
  await emit('peer-lost', { name: '<b>Bob</b>' });
  assert.deepEqual(await listing(), ['placeholder:Searching for users...']);
  // Selecting the tab again runs the entry again; the views stay.
  await page.click('#select-lan-btn');
  assert.equal(await page.getAttribute('#lan-mode-view', 'class'), 'mode-view active');
});

test('sharing refused, then granted; own name not listed; stop', async () => {
  await answer('start-lan-broadcast', { success: false, name: '', error: 'No network' });
  await page.click('#toggle-lan-share-btn');
  await waitStatus('Error: No network');
  assert.equal(await page.textContent('#toggle-lan-share-btn span'), 'Share This Device');

  const local = await startSignal('lan', LOCAL_SIGNALING_PORT);
  try {
    await answer('start-lan-broadcast', { success: true, name: 'Desk <PC>', error: '' });
    // Only plain http links to an address are shown.
    await answer('lan-page-links', ['http://10.0.0.5:3004/', 'http://[fd00::5]:3004/', 'javascript:alert(1)//',
      'http://evil.example:3004/', 5]);
    await page.click('#toggle-lan-share-btn');
    await waitStatus('Sharing as "Desk <PC>"');
    // The browser page's link for each address, with its QR code and Copy Link.
    await page.waitForFunction(() => document.querySelectorAll('#lan-page-link-list .share-link-qr svg').length === 2, null, WAIT);
    assert.deepEqual(await page.$$eval('#lan-page-link-list .lan-page-link', (els) => els.map((e) => [
      e.querySelector('.share-link-text').textContent, e.querySelector('button').textContent])),
    [['http://10.0.0.5:3004/', ' Copy Link'], ['http://[fd00::5]:3004/', ' Copy Link']]);
    assert.equal(await page.isVisible('#lan-page-links'), true);
    await page.click('#lan-page-link-list .lan-page-link:last-child button');
    await page.waitForSelector('#lan-page-link-list .lan-page-link:last-child .copy-note');
    assert.equal(await page.textContent('#toggle-lan-share-btn span'), 'Stop Sharing');
    assert.equal(await page.getAttribute('#toggle-lan-share-btn', 'class'), 'button-primary sharing');
    assert.equal(await page.textContent('#lan-sharing-status'), 'Sharing as: Desk <PC>');
    assert.equal(await page.isVisible('#lan-sharing-status'), true);
    assert.equal(await page.$$eval('#toggle-lan-share-btn i', (els) => els[0].className), 'fa-solid fa-stop-circle');

    // The first "peer-found" is our own device: it is not listed, and the empty list says
    // that this device can be found now.
    const sharingText = 'placeholder:Others on this network can now find and connect to this device. '
      + 'Devices that share appear here too.';
    assert.deepEqual(await listing(), [sharingText]);
    await emit('peer-found', { name: 'Desk <PC>', host: '127.0.0.1', port: LOCAL_SIGNALING_PORT });
    assert.deepEqual(await listing(), [sharingText]);

    // The host lost the announcement later: the person is told why nobody finds the device.
    await emit('lan-broadcast-dropped', { name: 'Desk <PC>', error: 'too many name conflicts' });
    await waitStatus('Error: This device is no longer announced on the network: too many name conflicts');

    const n = await callCount();
    await page.click('#toggle-lan-share-btn');
    await waitStatus('Sharing stopped. Now searching...');
    assert.deepEqual(await callsSince(n), ['stop_lan_services', 'start-lan-discovery']);
    assert.equal(await page.textContent('#toggle-lan-share-btn span'), 'Share This Device');
    assert.equal(await page.isVisible('#lan-sharing-status'), false);
    assert.equal(await page.isVisible('#lan-page-links'), false);
    assert.equal(await page.$$eval('#lan-page-link-list > *', (els) => els.length), 0);
    assert.equal(await page.$$eval('#toggle-lan-share-btn i', (els) => els[0].className), 'fa-solid fa-play-circle');
    assert.deepEqual(await listing(), ['placeholder:Searching for users...']);
    // Not sharing: a late report changes nothing.
    await emit('lan-broadcast-dropped', { name: 'Desk <PC>', error: 'too many name conflicts' });
    assert.equal(await statusOf(), 'Sharing stopped. Now searching...');
  } finally {
    await local.close();
  }
});

test('connect: a reachable user, and one that fails three times', async () => {
  await emit('peer-found', { name: 'Reachable', host: '127.0.0.1', port: lanServer.port });
  const deadPort = await freePort();
  await emit('peer-found', { name: 'Gone', host: '127.0.0.1', port: deadPort });

  await page.locator('#lan-user-Reachable .connect-btn').click();
  // Connected at once on loopback: the page then waits for the other side's answer, with
  // every Connect off and Cancel on the asked device's item.
  assert.ok(['Connecting to Reachable...', 'Waiting for Reachable to accept...'].includes(await statusOf()));
  await waitStatus('Waiting for Reachable to accept...');
  assert.deepEqual(await page.$$eval('#lan-user-list .connect-btn', (els) => els.map((e) => e.disabled)), [true, true]);
  assert.match(await page.textContent('#lan-user-Reachable .lan-request-note'), /^Waiting for an answer: (30|29) s$/);
  await page.click('#lan-user-Reachable .cancel-request-btn');
  assert.equal(await statusOf(), 'Request to Reachable cancelled.');
  assert.deepEqual(await page.$$eval('#lan-user-list .connect-btn', (els) => els.map((e) => e.disabled)), [false, false]);
  assert.equal(await page.$$eval('#lan-user-list .cancel-request-btn, #lan-user-list .lan-request-note', (els) => els.length), 0);

  // A device that cannot be reached: the attempts can be cancelled too, and end on their own.
  await page.locator('#lan-user-Gone .connect-btn').click();
  await page.click('#lan-user-Gone .cancel-request-btn');
  assert.equal(await statusOf(), 'Request to Gone cancelled.');
  const n = await callCount();
  await page.locator('#lan-user-Gone .connect-btn').click();
  await waitStatus('Connection failed after multiple attempts.');
  assert.equal(await page.isEnabled('#lan-user-Gone .connect-btn'), true);
  assert.deepEqual(await callsSince(n), ['stop_lan_services', 'start-lan-discovery']);

  // Back to online: LAN services stop and the online entry runs.
  await page.click('#select-online-btn');
  assert.equal(await page.getAttribute('#online-mode-view', 'class'), 'mode-view active');
  await waitStatus('Could not connect to public server. Trying again...');
  assert.deepEqual(page.errors, []);
});

test('a search that finds nobody says so after a while', async () => {
  const fresh = await openPage(browser.context, web.url, { signalingUrl: 'http://127.0.0.1:9' });
  await fresh.click('#select-lan-btn');
  const text = () => fresh.textContent('#lan-user-list .placeholder-text');
  assert.equal(await text(), 'Searching for users...');
  await fresh.waitForFunction(() => document.querySelector('#lan-user-list .placeholder-text').textContent
    .startsWith('Nobody found yet.'), null, WAIT);
  assert.equal(await text(),
    'Nobody found yet. Others appear here once they press "Share This Device" on the same network.');
  await fresh.close();
});
