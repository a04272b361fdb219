// Share -> listed and Stop Sharing -> removed, between two real host windows in two
// network namespaces, measured from the pages themselves (median of 10 runs). Run as root:
//   DROPWAVE_BUILD_DIR=$PWD/build node bench/lan/hosts.bench.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchHost, sleep } from '../../tests/lib/host.mjs';
import { createLan, destroyLan, spawnIn } from '../../tests/lib/netns.mjs';

const RUNS = Number(process.env.RUNS || 10);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const lan = createLan(['alpha', 'beta']);
const displays = [];
const hosts = [];
try {
  let display = 170;
  for (const h of lan.hosts) {
    while (fs.existsSync(`/tmp/.X11-unix/X${display}`)) display += 1;
    const n = display++;
    displays.push(spawnIn(h, 'Xvfb', [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], { stdio: 'ignore' }));
    for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i += 1) await sleep(100);
    hosts.push(await launchHost({
      spawnWith: (cmd, args, options) => spawnIn(h, cmd, args, options),
      debugAddress: h.address,
      env: { DISPLAY: `:${n}` },
      home: fs.mkdtempSync(path.join(os.tmpdir(), `dropwave-bench-${h.name}-`)),
    }));
  }
  const [a, b] = hosts;
  for (const h of hosts) await h.evaluate(`document.getElementById('select-lan-btn').click(); true`);
  // The pages time themselves: a MutationObserver on B's list stamps the moment the item
  // appears or goes; both windows share the machine's clock (performance.timeOrigin).
  await b.evaluate(`(() => {
    window.benchMarks = [];
    new MutationObserver(() => {
      const present = !!document.getElementById('lan-user-alpha');
      const last = window.benchMarks[window.benchMarks.length - 1];
      if (!last || last.present !== present) {
        window.benchMarks.push({ present, at: performance.timeOrigin + performance.now() });
      }
    }).observe(document.getElementById('lan-user-list'), { childList: true, subtree: true });
    return true;
  })()`);
  const clickAt = () => a.evaluate(`(() => { const t = performance.timeOrigin + performance.now();
    document.getElementById('toggle-lan-share-btn').click(); return t; })()`);
  const waitMark = async (present, count) => {
    await b.waitFor(`window.benchMarks.filter((m) => m.present === ${present}).length >= ${count}`, { timeout: 20000 });
    return b.evaluate(`window.benchMarks.filter((m) => m.present === ${present})[${count - 1}].at`);
  };
  const shares = [];
  const stops = [];
  for (let i = 1; i <= RUNS; i += 1) {
    const t0 = await clickAt();
    shares.push(Math.round((await waitMark(true, i)) - t0));
    await a.waitFor(`document.getElementById('status-message').textContent.startsWith('Sharing as')`);
    const t1 = await clickAt();
    stops.push(Math.round((await waitMark(false, i)) - t1));
    await sleep(300);
  }
  console.log(`share -> listed (ms): ${shares.join(' ')}`);
  console.log(`stop  -> removed (ms): ${stops.join(' ')}`);
  console.log(`median share -> listed: ${median(shares)} ms (target <= 1000)`);
  console.log(`median stop -> removed: ${median(stops)} ms (target <= 2000)`);
} finally {
  for (const h of hosts) await h.close();
  for (const d of displays) d.kill('SIGKILL');
  destroyLan(lan);
}
