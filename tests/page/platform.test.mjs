// The page's platform under Node: the app's window over a bridge, and a plain browser with
// its web APIs present or absent.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createPlatform, PAGE_CONFIG_PATH } from '../../src/platform.js';

const origin = 'https://signal.example.org';
const json = (body, ok = true) => async () => ({ ok, json: async () => (typeof body === 'string' ? JSON.parse(body) : body) });

describe('platform', () => {
  test('the app window takes the host settings and has every host feature', async () => {
    const calls = [];
    const bridge = {
      invoke: async (command, args) => { calls.push([command, args]); return null; },
      event: { listen: async (name) => { calls.push(['listen', name]); return () => {}; } },
      settings: { signalingUrl: 'https://s.example', stunUrl: 'stun:a:3478', lanSeat: 'ab', lanPort: 0, deviceName: 'box' },
    };
    const p = createPlatform({ dropwaveHost: bridge, location: { origin: 'qrc://x' } });
    assert.equal(p.kind, 'host');
    assert.equal(p.ready, null);
    assert.deepEqual(p.settings, {
      signalingUrl: 'https://s.example', lanPort: 0, lanSeat: 'ab', deviceName: 'box', iceServers: [{ urls: 'stun:a:3478' }],
      lanShare: null,
    });
    for (const feature of ['host', 'lan', 'direct', 'saving', 'files', 'links', 'closeGuard']) assert.ok(p[feature], feature);
    assert.equal(p.notifyByDefault, true);
    await p.lan.stop();
    await p.closeGuard.set('a transfer is still running');
    await p.saving.open('/tmp/f');
    p.saving.onSaved(() => {});
    await p.lan.pageLinks();
    await p.links.open('https://example.org/');
    assert.deepEqual(calls, [['stop_lan_services', {}], ['set_close_guard', { reason: 'a transfer is still running' }],
      ['open_download', { path: '/tmp/f' }], ['listen', 'download-saved'], ['lan-page-links', {}],
      ['open_link', { url: 'https://example.org/' }]]);
  });

  test('the host settings default where the bridge leaves them out', () => {
    const p = createPlatform({ dropwaveHost: { invoke() {}, event: { listen() {} }, settings: {} } });
    assert.deepEqual(p.settings, { signalingUrl: '', lanPort: 3004, lanSeat: '', deviceName: '', iceServers: [], lanShare: null });
  });

  // What the browser has, and the ICE servers it ends with.
  const cases = [
    { name: 'no fetch', win: { location: { origin } }, ice: [] },
    { name: 'no location', win: { fetch: json({ stunUrl: 'stun:x' }) }, ice: [], url: '' },
    { name: 'a file page', win: { location: { origin: 'null' }, fetch: json({ stunUrl: 'stun:x' }) }, ice: [], url: '' },
    { name: 'config missing', win: { location: { origin }, fetch: json({}, false) }, ice: [] },
    { name: 'fetch refused', win: { location: { origin }, fetch: async () => { throw new TypeError('Failed to fetch'); } }, ice: [] },
    { name: 'not JSON', win: { location: { origin }, fetch: async () => ({ ok: true, json: async () => { throw new SyntaxError('x'); } }) }, ice: [] },
    { name: 'JSON array', win: { location: { origin }, fetch: json([1]) }, ice: [] },
    { name: 'no list', win: { location: { origin }, fetch: json({ stunUrl: 'stun:x' }) }, ice: [] },
    { name: 'an empty list', win: { location: { origin }, fetch: json({ iceServers: [] }) }, ice: [] },
    {
      name: 'STUN',
      win: { location: { origin }, fetch: json({ iceServers: [{ urls: ['stun:stun.example.org:3478', 'stuns:s.example.org'] }] }) },
      ice: [{ urls: ['stun:stun.example.org:3478', 'stuns:s.example.org'] }],
    },
    {
      name: 'only STUN entries are taken, at most four',
      win: {
        location: { origin },
        fetch: json({
          signalingUrl: 'https://elsewhere.example',
          iceServers: [{ urls: 'stun:a' }, 'stun:b', { urls: ['turn:t', 'http://x', 'stun:c d'] },
            { urls: 'turn:t', username: 'u', credential: 'c' }, { urls: 'stun:e' }],
        }),
      },
      ice: [{ urls: ['stun:a'] }],
    },
    { name: 'a bridge without invoke', win: { dropwaveHost: {}, location: { origin } }, ice: [] },
    // A LAN sharer's server: the page joins that share, whatever servers the settings name.
    { name: 'a LAN share', win: { location: { origin }, fetch: json({ iceServers: [], lan: { name: 'alpha' } }) }, ice: [], lan: { name: 'alpha' } },
    { name: 'a LAN share without a name', win: { location: { origin }, fetch: json({ iceServers: [], lan: { name: 7 } }) }, ice: [], lan: { name: '' } },
    { name: 'a "lan" that is no object', win: { location: { origin }, fetch: json({ iceServers: [], lan: 'alpha' }) }, ice: [] },
  ];
  for (const c of cases) {
    test(`a browser page: ${c.name}`, async () => {
      const asked = [];
      const win = { ...c.win };
      if (win.fetch) {
        const inner = win.fetch;
        win.fetch = (url, options) => { asked.push(url); return inner(url, options); };
      }
      const p = createPlatform(win);
      assert.equal(p.kind, 'browser');
      for (const feature of ['host', 'lan', 'direct', 'files', 'links', 'closeGuard']) assert.equal(p[feature], null, feature);
      // The page saves by itself, the ways of a browser without the pickers.
      assert.equal(p.saving.inPage, true);
      assert.deepEqual(p.saving.ways(), { file: 'download', folder: 'zip-download' });
      assert.equal(p.notifyByDefault, false);
      const settings = await p.ready;
      assert.equal(settings, p.settings);
      assert.equal(p.settings.signalingUrl, c.url ?? origin);
      assert.deepEqual(p.settings.iceServers, c.ice);
      assert.deepEqual(p.settings.lanShare, c.lan ?? null);
      assert.deepEqual({ lanSeat: p.settings.lanSeat, deviceName: p.settings.deviceName }, { lanSeat: '', deviceName: '' });
      if (asked.length > 0) assert.deepEqual(asked, [`${origin}${PAGE_CONFIG_PATH}`]);
    });
  }
});
