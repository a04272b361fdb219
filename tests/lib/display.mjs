// Virtual displays for host windows inside test hosts (network namespaces).
import fs from 'node:fs';
import { launchHost, waitFor } from './host.mjs';
import { spawnIn } from './netns.mjs';

// The first display number from `start` that nothing holds. A lock that names no live process
// is free: Xvfb takes a stale lock over.
export function freeDisplay(start) {
  for (let n = start; n < start + 200; n += 1) {
    let pid = 0;
    try {
      pid = Number(fs.readFileSync(`/tmp/.X${n}-lock`, 'latin1').trim());
    } catch {
      if (!fs.existsSync(`/tmp/.X11-unix/X${n}`)) return n;
      continue;
    }
    try {
      process.kill(pid, 0);
    } catch (e) {
      if (e.code === 'ESRCH') return n;
    }
  }
  throw new Error('no free display number');
}

// Xvfb on `:number` inside a test host; resolves once it holds the display.
export async function startDisplay(host, number) {
  const xvfb = spawnIn(host, 'Xvfb', [`:${number}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    { stdio: 'ignore' });
  const lock = `/tmp/.X${number}-lock`;
  await waitFor(() => {
    if (xvfb.exitCode !== null) throw new Error(`Xvfb :${number} exited with ${xvfb.exitCode}`);
    return fs.existsSync(lock) && Number(fs.readFileSync(lock, 'latin1').trim()) === xvfb.pid
      && fs.existsSync(`/tmp/.X11-unix/X${number}`);
  }, { what: `display :${number}` });
  return xvfb;
}

// A host window inside test host `h`, on a display of its own (the first free one from `start`).
// The caller stops the display with stopChild after closing the host.
export async function hostWindowIn(h, start, options = {}) {
  const number = freeDisplay(start);
  const display = await startDisplay(h, number);
  try {
    const host = await launchHost({
      spawnWith: (cmd, args, spawnOptions) => spawnIn(h, cmd, args, spawnOptions),
      debugAddress: h.address,
      ...options,
      env: { DISPLAY: `:${number}`, ...options.env },
    });
    return { host, display };
  } catch (e) {
    await stopChild(display);
    throw e;
  }
}

// SIGTERM (Xvfb removes its lock and socket on it, not on SIGKILL), then SIGKILL after 5 s.
export function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return null;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 5000);
  return gone.then(() => clearTimeout(t));
}
