// Loaded before each test file by scripts/test (node --import): the file gets an Xvfb display of
// its own, so that files running side by side never take each other's focus, pointer or
// clipboard. The display goes when the file's process ends.
import os from 'node:os';
import { startXvfb } from './xvfb.mjs';

if (process.env.NODE_TEST_CONTEXT && process.env.DROPWAVE_TEST_OWN_DISPLAY === '1') {
  const { child, number } = await startXvfb({ screen: '1600x1200x24' });
  child.unref();
  child.stdout.destroy();
  process.env.DISPLAY = `:${number}`;
  // Xvfb removes its lock and socket on SIGTERM.
  const stop = () => { try { child.kill('SIGTERM'); } catch { /* gone already */ } };
  process.once('exit', stop);
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.once(signal, () => { stop(); process.exit(128 + os.constants.signals[signal]); });
  }
}
