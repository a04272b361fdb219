// Two (or more) test hosts on one machine: network namespaces joined by a bridge, each with
// an address, a default route and multicast, so mDNS and WebRTC cross a real (virtual) LAN.
// Needs root. Everything is torn down by destroy().
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
const tryRun = (cmd, args) => { try { return run(cmd, args); } catch { return null; } };

export function canUseNamespaces() {
  if (process.getuid?.() !== 0) return false;
  const probe = `dwprobe${process.pid}`;
  if (tryRun('ip', ['netns', 'add', probe]) === null) return false;
  tryRun('ip', ['netns', 'del', probe]);
  return fs.existsSync('/usr/bin/unshare') || fs.existsSync('/bin/unshare');
}

// hosts: ['alpha', 'beta'] -> namespaces with 10.<subnet>.0.1, .2, ... ; the bridge holds .254,
// which also serves as their default gateway (nothing forwards beyond it).
export function createLan(hosts, { subnet = 77 + (process.pid % 100) } = {}) {
  const tag = `${process.pid % 10000}`;
  const bridge = `dwbr${tag}`;
  const lan = { bridge, hosts: [], gateway: `10.${subnet}.0.254` };
  try {
    run('ip', ['link', 'add', bridge, 'type', 'bridge']);
    run('ip', ['addr', 'add', `${lan.gateway}/24`, 'dev', bridge]);
    run('ip', ['link', 'set', bridge, 'type', 'bridge', 'mcast_snooping', '0']);
    run('ip', ['link', 'set', bridge, 'up']);
    hosts.forEach((name, i) => {
      const ns = `dw${tag}${name}`;
      const outer = `dwv${tag}${i}`;
      const address = `10.${subnet}.0.${i + 1}`;
      run('ip', ['netns', 'add', ns]);
      lan.hosts.push({ name, ns, address });  // listed at once, so a failure below still removes it
      run('ip', ['link', 'add', outer, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', ns]);
      run('ip', ['link', 'set', outer, 'master', bridge]);
      run('ip', ['link', 'set', outer, 'up']);
      const inNs = (...args) => run('ip', ['netns', 'exec', ns, ...args]);
      inNs('ip', 'link', 'set', 'lo', 'up');
      inNs('ip', 'addr', 'add', `${address}/24`, 'dev', 'eth0');
      inNs('ip', 'link', 'set', 'eth0', 'up', 'multicast', 'on');
      inNs('ip', 'route', 'add', 'default', 'via', lan.gateway, 'dev', 'eth0');
    });
  } catch (e) {
    destroyLan(lan);
    throw e;
  }
  return lan;
}

// Runs a command inside a host's namespace with its own host name (a fresh UTS namespace).
export function spawnIn(host, cmd, args, options = {}) {
  return spawn('ip', ['netns', 'exec', host.ns, 'unshare', '--uts', 'sh', '-c',
    'hostname "$0" && exec "$@"', host.name, cmd, ...args], options);
}

export function destroyLan(lan) {
  for (const h of lan.hosts) {
    const pids = tryRun('ip', ['netns', 'pids', h.ns]);
    for (const pid of (pids || '').split(/\s+/).filter(Boolean)) tryRun('kill', ['-9', pid]);
    tryRun('ip', ['netns', 'del', h.ns]);
  }
  tryRun('ip', ['link', 'del', lan.bridge]);
}
