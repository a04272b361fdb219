// LAN presence latency across two network namespaces: from starting a
// registration on host A (lan-announce) to host B's browser listing it, and
// from withdrawing it to B's browser dropping it. Median of RUNS (10).
// Run as root: DROPWAVE_BUILD_DIR=build-xyz node bench/lan/presence.bench.mjs
import { createLan, removeLan, spawnIn, waitForLine, stop, hostTool, canMakeNamespaces } from '../../tests/lan/netns.mjs';

const runs = Number(process.env.RUNS || 10);
if (!canMakeNamespaces()) {
  console.error('needs root and iproute2');
  process.exit(2);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const lan = createLan('bench');
const children = [];
try {
  const browse = spawnIn(lan.b, hostTool('lan-browse'), []);
  children.push(browse);
  await waitForLine(browse, 'browsing', 3000);
  const found = [];
  const lost = [];
  for (let i = 0; i < runs; i++) {
    const name = `Bench ${i}`;
    const t0 = performance.now();
    const share = spawnIn(lan.a, hostTool('lan-announce'), [name]);
    children.push(share);
    await waitForLine(browse, (l) => l.startsWith(`found\t${name}\t`), 5000, `found ${name}`);
    found.push(performance.now() - t0);
    const t1 = performance.now();
    share.stdin.end();
    await waitForLine(browse, (l) => l.startsWith(`lost\t${name}\t`), 5000, `lost ${name}`);
    lost.push(performance.now() - t1);
    await stop(share);
  }
  const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(' ');
  console.log(`share -> listed (ms): ${fmt(found)}`);
  console.log(`stop  -> dropped (ms): ${fmt(lost)}`);
  console.log(`median share -> listed: ${median(found).toFixed(0)} ms (target <= 1000)`);
  console.log(`median stop -> dropped: ${median(lost).toFixed(0)} ms (target <= 2000)`);
} finally {
  await Promise.all(children.map((c) => stop(c)));
  removeLan(lan);
}
