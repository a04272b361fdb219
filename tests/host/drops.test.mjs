// Files dragged from another program onto a real host window, twelve times in a row: each
// drop's item shows on the sender at once, whatever the other program does once its drag is
// over (the drag source here quits right after the drop), and every file arrives on the other
// window by the direct path. The times from letting go to the item are printed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { dragFromOutside, hostBinary, launchHost, pairHosts, useSignaling } from '../lib/host.mjs';
import { startSignal } from '../page/harness.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;
const DROPS = 12;
// Generous, so that a loaded machine does not fail it: a drop that waits shows as seconds.
const PROMPT_MS = 2500;
const DIRECT_RECEIVED = 'Received straight from the other device onto this one';

let signal = null;
const hosts = [];

before(async () => {
  if (skip) return;
  signal = await startSignal('public');
  useSignaling(signal.url);
});

after(async () => {
  for (const host of hosts.splice(0)) await host.close();
  await signal?.close();
});

test('twelve drops in a row from another program: each item shows promptly and arrives', { skip }, async (t) => {
  const a = await launchHost();
  const b = await launchHost();
  hosts.push(a, b);
  await pairHosts(a, b);
  await a.waitFor("window.dropwaveHost.invoke('direct_stats', {}).then((s) => s !== null && s.connections > 0)");
  // When each name first shows on the sender, by the page's clock (the machine's).
  await a.evaluate(`window.firstShown = {};
    new MutationObserver(() => {
      for (const e of document.querySelectorAll('#chat-history .file-message.sent .file-name')) {
        window.firstShown[e.textContent] ??= Date.now();
      }
    }).observe(document.getElementById('chat-history'), { childList: true, subtree: true }); true`);

  const names = [];
  const delays = [];
  for (let i = 0; i < DROPS; i += 1) {
    const name = `drop-${String(i).padStart(2, '0')}.bin`;
    fs.writeFileSync(path.join(a.home, name), Buffer.alloc(1000 + i * 4099, i));
    names.push(name);
    let released = 0;
    const outcome = await dragFromOutside(a, b, [path.join(a.home, name)], { onRelease: () => { released = Date.now(); } });
    assert.equal(outcome, 'dropped: copy', `drop ${i}`);
    const shown = await a.waitFor(`window.firstShown[${JSON.stringify(name)}]`, { timeout: 30000, interval: 20 });
    delays.push(shown - released);
  }
  t.diagnostic(`from letting go to the item, ms: ${delays.join(', ')}`);
  const slow = delays.map((ms, i) => [names[i], ms]).filter(([, ms]) => ms > PROMPT_MS);
  assert.deepEqual(slow, [], 'drops whose item took too long');

  const received = "Array.from(document.querySelectorAll('#chat-history .file-message.received'))";
  await b.waitFor(`${received}.filter((e) => e.querySelector('.download-btn:not([disabled])')).length === ${DROPS}`,
    { timeout: 60000 });
  const got = await b.evaluate(`${received}.map((e) => [e.querySelector('.file-name').textContent, e.title])`);
  assert.deepEqual(got.sort(), names.map((name) => [name, DIRECT_RECEIVED]));
  assert.equal(await a.evaluate("document.querySelectorAll('#chat-history .file-message.sent').length"), DROPS);
});
