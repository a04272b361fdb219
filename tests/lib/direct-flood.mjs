// A flood of the direct path's host events into a page, the way a hostile link partner makes
// its host emit them (one event per task, as the bridge delivers them), and how long the page
// then takes to answer and what it holds.
import fs from 'node:fs';

export const DIRECT_OFFER = {
  value: { fingerprint: 'a'.repeat(64), token: 'b'.repeat(64), port: 4000, addresses: ['127.0.0.1'] },
};

// Runs in the page: `pairs` offers each cancelled by the sender before a byte, then `tiny`
// one-byte files that arrive verified, numbered from `from`.
function emitFlood([pairs, tiny, from]) {
  const events = [];
  for (let n = 0; n < pairs; n += 1) {
    const transfer = from + n;
    events.push(['direct-offer', { transfer, transferId: `file-${transfer}`, name: `gone-${transfer}.bin`, size: 4096, mime: '' }]);
    events.push(['direct-end', { direction: 'incoming', transfer, code: 'cancelled_by_peer' }]);
  }
  for (let n = 0; n < tiny; n += 1) {
    const transfer = from + pairs + n;
    events.push(['direct-offer', { transfer, transferId: `file-${transfer}`, name: `tiny-${transfer}.txt`, size: 1, mime: 'text/plain' }]);
    events.push(['direct-progress', { direction: 'incoming', transfer, bytes: 1, size: 1 }]);
    events.push(['direct-end', { direction: 'incoming', transfer, code: 'completed', key: `staged-${transfer}` }]);
  }
  window.__floodLeft = events.length;
  const channel = new MessageChannel();
  let next = 0;
  channel.port1.onmessage = () => {
    window.__emitHostEvent(...events[next]);
    next += 1;
    window.__floodLeft = events.length - next;
    if (next < events.length) channel.port2.postMessage(0);
  };
  channel.port2.postMessage(0);
}

// Resident memory of the browser's renderer processes for this profile, in bytes.
export function rendererRss(userDataDir) {
  let total = 0;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^[0-9]+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('--type=renderer') || !cmd.includes(userDataDir)) continue;
      const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
      if (m) total += Number(m[1]) * 1024;
    } catch { /* gone */ }
  }
  return total;
}

// In a host window: `window.__emitHostEvent(name, payload)` hands the page's bridge a host
// event the way Qt's web channel does (a signal message on its transport), so the page takes
// it as one from its host. The bridge's channel object is found on the heap by its signal.
export async function hookHostEvents(cdp) {
  const { result: proto } = await cdp.send('Runtime.evaluate', { expression: 'Object.prototype' });
  const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.objectId });
  const { result } = await cdp.send('Runtime.callFunctionOn', {
    objectId: objects.objectId,
    returnByValue: true,
    functionDeclaration: `function () {
      const host = this.find((o) => {
        try { return typeof o.hostEvent?.connect === 'function' && o.__objectSignals__ !== undefined; } catch { return false; }
      });
      if (!host) return false;
      const marker = () => {};
      host.hostEvent.connect(marker);
      const signal = Number(Object.keys(host.__objectSignals__).find((k) => host.__objectSignals__[k].includes(marker)));
      host.hostEvent.disconnect(marker);
      window.__emitHostEvent = (event, payload) => window.qt.webChannelTransport.onmessage({
        data: JSON.stringify({ type: 1, object: 'dropwaveBridge', signal, args: [JSON.stringify({ event, payload })] }),
      });
      return true;
    }`,
  });
  if (result.value !== true) throw new Error('the bridge\'s channel object was not found');
}

async function pageMemory(cdp, rss) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name) => metrics.find((m) => m.name === name).value;
  return { heap: metric('JSHeapUsedSize'), nodes: metric('Nodes'), rss: rss() };
}

// Milliseconds for the page to answer a trivial evaluation, and to give the next frame.
async function answerTimes(cdp) {
  let at = performance.now();
  await cdp.send('Runtime.evaluate', { expression: '1' });
  const answer = performance.now() - at;
  at = performance.now();
  await cdp.send('Runtime.evaluate', {
    expression: 'new Promise((r) => requestAnimationFrame(() => r(1)))', awaitPromise: true,
  });
  return { answer, frame: performance.now() - at };
}

// Floods the page behind `cdp` (a DevTools session: send(method, params) -> result) and
// measures while the flood runs and once it is through; `rss()` gives the memory to watch. A
// page that does not answer within `deadlineMs`, or has not taken every event within
// `throughMs`, fails.
export async function floodAndMeasure(cdp, rss, {
  pairs, tiny, from = 1000, deadlineMs = 60000, throughMs = 120000,
}) {
  await cdp.send('Performance.enable');
  const before = await pageMemory(cdp, rss);
  const started = performance.now();
  await cdp.send('Runtime.evaluate', { expression: `(${emitFlood})(${JSON.stringify([pairs, tiny, from])})` });
  const during = { answer: 0, frame: 0, samples: 0 };
  const timed = async () => {
    let timer;
    const deadline = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the page did not answer in ${deadlineMs} ms`)), deadlineMs);
    });
    try {
      return await Promise.race([answerTimes(cdp), deadline]);
    } finally {
      clearTimeout(timer);
    }
  };
  for (;;) {
    const left = (await cdp.send('Runtime.evaluate', { expression: 'window.__floodLeft', returnByValue: true })).result.value;
    if (left === 0) break;
    if (performance.now() - started > throughMs) throw new Error(`${left} events still waited after ${throughMs} ms`);
    const t = await timed();
    during.answer = Math.max(during.answer, t.answer);
    during.frame = Math.max(during.frame, t.frame);
    during.samples += 1;
  }
  const through = performance.now() - started;
  let after = { answer: 0, frame: 0 };
  for (let i = 0; i < 5; i += 1) {
    const t = await timed();
    after = { answer: Math.max(after.answer, t.answer), frame: Math.max(after.frame, t.frame) };
  }
  const memory = await pageMemory(cdp, rss);
  return { through, during, after, before, memory };
}

export function describeFigures(f) {
  const mib = (b) => (b / 1048576).toFixed(1);
  const ms = (x) => x.toFixed(0);
  return `flood through in ${ms(f.through)} ms; answer max ${ms(f.during.answer)} ms, next frame max `
    + `${ms(f.during.frame)} ms during (${f.during.samples} samples); after: answer ${ms(f.after.answer)} ms, `
    + `frame ${ms(f.after.frame)} ms; JS heap ${mib(f.before.heap)} -> ${mib(f.memory.heap)} MiB, DOM nodes `
    + `${f.before.nodes} -> ${f.memory.nodes}, RSS ${mib(f.before.rss)} -> ${mib(f.memory.rss)} MiB`;
}
