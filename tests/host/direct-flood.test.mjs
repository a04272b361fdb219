// A link partner's flood of direct offers in a real host window: the host events of
// thousands of offers cancelled before a byte and of tiny files enter the page through its own
// bridge. The page takes them in at once, holds one item for the burst, and its Save all
// reaches the host, whose answers the item shows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { hostBinary, launchHost, pairHosts } from '../lib/host.mjs';
import { describeFigures, floodAndMeasure, hookHostEvents } from '../lib/direct-flood.mjs';
import { startSignal } from '../page/harness.mjs';
import { treeRss } from '../../bench/transfer/process-memory.mjs';

const skip = fs.existsSync(hostBinary) ? false : `host binary missing: ${hostBinary}`;

describe('a flood of direct offers in a host window', { skip }, () => {
  let a;
  let b;
  let signal = null;

  before(async () => {
    signal = await startSignal('public');
    const env = { DROPWAVE_SIGNALING_URL: signal.url };
    a = await launchHost({ env });
    b = await launchHost({ env });
    await pairHosts(a, b);
    await hookHostEvents(b.cdp);
  });

  after(async () => {
    await a?.close();
    await b?.close();
    await signal?.close();
  });

  test('the page answers throughout, one item holds the burst, Save all goes to the host', async (t) => {
    const figures = await floodAndMeasure(b.cdp, () => treeRss(b.child.pid), { pairs: 2048, tiny: 2048 });
    t.diagnostic(describeFigures(figures));
    const group = "document.querySelector('#chat-history .file-group')";
    await b.waitFor(`${group}?.querySelector('.save-all-btn') != null`, { timeout: 30000 });
    assert.ok(await b.evaluate("document.querySelectorAll('#chat-history .file-message.received').length") <= 21);
    assert.equal(await b.evaluate(`${group}.querySelector('.file-name').textContent`), '2,048 files');
    // The keys are none the host staged: it answers each save with its refusal.
    await b.evaluate(`${group}.querySelector('.save-all-btn').click(); true`);
    await b.waitFor(`${group}.querySelector('.file-saved-to')?.textContent.startsWith('2,048 could not be saved: ')`,
      { timeout: 60000 });
    assert.match(await b.evaluate(`${group}.querySelector('.file-saved-to').textContent`), /no received file/);
  });
});
