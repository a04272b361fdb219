// Saving without asking is offered for a verified device only where the host saves; a page that
// saves by itself (a browser: each save needs the person's click) never offers it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSavingView } from '../../src/view-saving.js';

function fakeView(saving, stored = ['sha-256 AA']) {
  const storage = new Map([['dropwave-auto-save', JSON.stringify(stored)]]);
  const win = { localStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) } };
  const hidden = new Set(['setting']);
  const el = {
    autoSaveSetting: { classList: { toggle: (_, on) => (on ? hidden.add('setting') : hidden.delete('setting')) } },
    autoSaveBox: { checked: false },
  };
  return { view: createSavingView(el, win, saving), el, offered: () => !hidden.has('setting') };
}

test('save without asking: offered and kept for a verified device where the host saves, never in a browser', () => {
  const cases = [
    // saving, verified -> offered, saves unasked
    [{ saveFolder: () => {} }, true, true, true],
    [{ saveFolder: () => {} }, false, false, false],
    [null, true, true, true],
    [{ inPage: true }, true, false, false],
    [{ inPage: true }, false, false, false],
  ];
  for (const [saving, verified, offered, saves] of cases) {
    const { view, offered: shown } = fakeView(saving);
    view.showFor('sha-256 AA', verified);
    assert.equal(shown(), offered, JSON.stringify({ saving, verified }));
    assert.equal(view.autoSaves('sha-256 AA', verified), saves, JSON.stringify({ saving, verified }));
  }
});
