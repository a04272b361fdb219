// Xvfb on a display number it picks itself (-displayfd), so that test files starting displays
// side by side never race for one.
import { spawn } from 'node:child_process';

// `spawnWith(cmd, args, options)` starts it elsewhere (inside a test host's namespace).
// Resolves with the child and its display number once it accepts clients.
export function startXvfb({ spawnWith = spawn, screen = '1280x1024x24', timeout = 30000 } = {}) {
  const child = spawnWith('Xvfb', ['-displayfd', '1', '-screen', '0', screen, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('Xvfb named no display')); }, timeout);
    child.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/^(\d+)\n/);
      if (!m) return;
      clearTimeout(timer);
      child.stdout.removeAllListeners('data');
      child.stdout.resume();
      resolve({ child, number: Number(m[1]) });
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited with ${code}`)); });
  });
}
