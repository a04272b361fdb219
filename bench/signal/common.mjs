// Shared by the signaling benchmarks: one paired session as pages make it, and a process's CPU time.
import fs from 'node:fs';
import { io } from 'socket.io-client';

// CPU time from the scheduler's own account (nanoseconds, every thread), not the 10 ms ticks of stat.
export function cpuSeconds(pid) {
  let ns = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    ns += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
  }
  return ns / 1e9;
}

export const eventOf = (socket, name, ms = 10000) => new Promise((resolve, reject) => {
  const t = setTimeout(() => reject(new Error(`no ${name}`)), ms);
  socket.once(name, (...a) => { clearTimeout(t); resolve(a); });
});

// connect both, create, join, offer, answer, 8 candidates, disconnect
export async function session(url, joinerUrl = url, extra = {}) {
  const opts = { reconnection: false, timeout: 5000, forceNew: true };
  const a = io(url, { ...opts, ...extra.creator });
  const b = io(joinerUrl, { ...opts, ...extra.joiner });
  try {
    await Promise.all([eventOf(a, 'connect'), eventOf(b, 'connect')]);
    a.emit('create-room');
    const [code] = await eventOf(a, 'room-created');
    b.emit('join-room', code);
    const [{ peerId }] = await eventOf(a, 'peer-joined');
    a.emit('offer', { target: peerId, offer: { type: 'offer', sdp: 'v=0\r\n'.repeat(40) } });
    const [{ from }] = await eventOf(b, 'offer-received');
    b.emit('answer', { target: from, answer: { type: 'answer', sdp: 'v=0\r\n'.repeat(40) } });
    await eventOf(a, 'answer-received');
    for (let i = 0; i < 4; i++) {
      const candidate = { candidate: `candidate:${i} 1 udp 2122260223 10.0.0.1 5000${i} typ host`, sdpMid: '0', sdpMLineIndex: 0 };
      const got = [eventOf(b, 'ice-candidate-received'), eventOf(a, 'ice-candidate-received')];
      a.emit('ice-candidate', { target: peerId, candidate });
      b.emit('ice-candidate', { target: from, candidate });
      await Promise.all(got);
    }
    b.disconnect();
    await eventOf(a, 'peer-left');
  } finally {
    a.disconnect();
    b.disconnect();
  }
}

// `count` sessions, `concurrency` at a time: how many were done and failed, and the wall time.
export async function runSessions(count, concurrency, run) {
  const t0 = process.hrtime.bigint();
  let started = 0;
  let done = 0;
  let failed = 0;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (started < count) {
      started++;
      try { await run(); done++; } catch { failed++; }
    }
  }));
  return { done, failed, seconds: Number(process.hrtime.bigint() - t0) / 1e9 };
}
