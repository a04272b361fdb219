// Virtual displays for host windows inside test hosts (network namespaces).
import { launchHost } from './host.mjs';
import { spawnIn } from './netns.mjs';
import { startXvfb } from './xvfb.mjs';

// A host window inside test host `h`, on a display of its own.
// The caller stops the display with stopChild after closing the host.
export async function hostWindowIn(h, options = {}) {
  const { child: display, number } = await startXvfb({ spawnWith: (cmd, args, o) => spawnIn(h, cmd, args, o) });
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
