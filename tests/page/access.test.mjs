// What a screen reader and the keyboard get: every control named in each view and state, the
// history a log and the status line a status; links in chat (http and https only) and the
// Copy button on each message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accessibleControls, openPage, pageFixture, waitStatus, walkSessionStates } from './harness.mjs';

const WAIT = { timeout: 90000 };
const fixture = pageFixture({ permissions: ['clipboard-read', 'clipboard-write'] });

// An icon glyph (private use) in a name is read out as noise.
const unnamed = (controls) => controls.filter((c) => !c.name.trim() || /[\ue000-\uf8ff]/.test(c.name));

test('every control in every view has a name; the history is a log, the status line a status', async () => {
  const states = {};
  const roles = {};
  await walkSessionStates({ context: fixture.browser.context, appUrl: fixture.web.url, signalingUrl: fixture.signal.url },
    async (state, page) => {
      states[state] = await accessibleControls(page);
      roles[state] = await page.evaluate(() => ['chat-history', 'status-message'].map((id) => {
        const e = document.getElementById(id);
        return [e.getAttribute('role'), e.getAttribute('aria-live')];
      }));
    });
  const faults = Object.entries(states).map(([state, controls]) => [state, unnamed(controls)])
    .filter(([, found]) => found.length > 0);
  assert.deepEqual(faults, []);
  const names = (state) => states[state].map((c) => `${c.role}: ${c.name.trim()}`);
  const sender = names('sender with chat and a completed file');
  for (const want of ['button: End Session', 'button: Send a file', 'button: Send Folder', 'textbox: Message',
    'button: Send message', 'button: Copy message', 'link: https://example.org/notes']) {
    assert.ok(sender.includes(want), `${want} in ${sender.join(', ')}`);
  }
  assert.ok(names('receiver with chat and a file').includes('link: https://example.org/notes'));
  assert.ok(names('setup with a code').includes('button: Copy code'));
  assert.ok(names('ended conversation').includes('button: Back'));
  assert.deepEqual(new Set(Object.values(roles).map(String)), new Set([String([['log', 'polite'], ['status', null]])]));
});

test('links in chat: http and https become links that open through the host on a click; other schemes stay text; Copy copies', async () => {
  const [a, b] = await Promise.all([0, 1].map(async () => {
    const page = await openPage(fixture.browser.context, fixture.web.url, { signalingUrl: fixture.signal.url });
    await waitStatus(page, 'Ready. Create or join a session.');
    return page;
  }));
  await a.click('#create-session-btn');
  await waitStatus(a, 'Code created...');
  await b.fill('#join-code-input', await a.textContent('#session-code-text'));
  await b.click('#join-session-btn');
  await Promise.all([waitStatus(a, 'Session active.'), waitStatus(b, 'Session active.')]);

  const text = 'Read https://example.org/docs/page?q=1&x=2#part, (or http://10.0.0.7:8080/a_(b)). '
    + 'Not javascript:alert(1) nor ftp://files.example/x nor https:// nor <a href="https://evil.example/">x</a>';
  await a.fill('#chat-input', text);
  await a.press('#chat-input', 'Enter');
  await b.waitForFunction(() => document.querySelector('#chat-history .chat-message.received'), null, WAIT);
  const shown = (page, direction) => page.$eval(`#chat-history .chat-message.${direction}`, (m) => ({
    text: m.querySelector('.chat-text').textContent,
    parts: Array.from(m.querySelector('.chat-text').childNodes, (n) => (n.nodeType === Node.TEXT_NODE ? n.textContent
      : [n.tagName, n.textContent, n.getAttribute('href'), n.target].join(' '))),
  }));
  // The markup stays text; only the URL inside it is a link.
  const want = {
    text,
    parts: ['Read ', 'A https://example.org/docs/page?q=1&x=2#part https://example.org/docs/page?q=1&x=2#part ', ', (or ',
      'A http://10.0.0.7:8080/a_(b) http://10.0.0.7:8080/a_(b) ',
      '). Not javascript:alert(1) nor ftp://files.example/x nor https:// nor <a href="',
      'A https://evil.example/ https://evil.example/ ', '">x</a>'],
  };
  assert.deepEqual(await shown(b, 'received'), want);
  assert.deepEqual(await shown(a, 'sent'), want);

  // A click, and Enter on a focused link, ask the host's opener; the page stays where it is.
  const opened = (page) => page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'open_link'));
  assert.deepEqual(await opened(b), []);
  const where = await b.evaluate(() => location.href);
  await b.click('#chat-history .chat-message.received a >> nth=0');
  await b.focus('#chat-history .chat-message.received a >> nth=1');
  await b.keyboard.press('Enter');
  await b.waitForFunction(() => window.__bridge.calls.filter((c) => c.command === 'open_link').length === 2, null, WAIT);
  assert.deepEqual(await opened(b), [
    { command: 'open_link', args: { url: 'https://example.org/docs/page?q=1&x=2#part' } },
    { command: 'open_link', args: { url: 'http://10.0.0.7:8080/a_(b)' } }]);
  assert.equal(await b.evaluate(() => location.href), where);

  // Copy on the received message, by keyboard: the text exactly as it came.
  await b.focus('#chat-history .chat-message.received .copy-message-btn');
  await b.keyboard.press('Enter');
  await b.waitForFunction(() => document.querySelector('.chat-message.received .copy-message-btn')
    .getAttribute('aria-label') === 'Copied', null, WAIT);
  assert.equal(await b.evaluate(() => navigator.clipboard.readText()), text);

  // Without the clipboard API the older copy command does it.
  await a.evaluate(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
  await a.fill('#chat-input', 'second  line\tkept');
  await a.press('#chat-input', 'Enter');
  await a.click('#chat-history .chat-message.sent:last-of-type .copy-message-btn');
  await a.waitForFunction(() => document.querySelector('.chat-message.sent:last-of-type .copy-message-btn')
    .getAttribute('aria-label') === 'Copied', null, WAIT);
  assert.equal(await b.evaluate(() => navigator.clipboard.readText()), 'second  line\tkept');
  assert.equal(await a.evaluate(() => document.querySelectorAll('textarea').length), 0);
  await a.close();
  await b.close();
});
