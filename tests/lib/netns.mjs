// Two (or more) test hosts on one machine: network namespaces joined by a bridge, each with
// an address, a default route and multicast, so mDNS and WebRTC cross a real (virtual) LAN.
// The bridge lives in a namespace of its own, so that the machine's firewall (which sees bridged
// traffic where bridge-nf-call-iptables is on) never filters the test traffic; the machine itself
// reaches the LAN through one more link to that bridge, holding the gateway address. Needs root.
// Everything is torn down by destroyLan().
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

// A LAN claims its subnet with the machine's end of its uplink, named after the subnet, and its
// own namespace: creating either fails for a name that exists, so test runs side by side (even
// from other roots sharing this network stack) never get the same one. Subnets the machine
// already uses are passed over.
function claimSubnet(wanted) {
  const used = run('ip', ['-4', '-o', 'addr', 'show']);
  const candidates = wanted !== undefined ? [wanted] : Array.from({ length: 100 }, (_, i) => 100 + i);
  for (const subnet of candidates) {
    if (used.includes(` 10.${subnet}.0.`)) continue;
    if (tryRun('ip', ['link', 'add', `dwg${subnet}`, 'type', 'veth', 'peer', 'name', `dwp${subnet}`]) === null) continue;
    if (tryRun('ip', ['netns', 'add', `dw${subnet}lan`]) !== null) return subnet;
    tryRun('ip', ['link', 'del', `dwg${subnet}`]);
  }
  throw new Error(wanted !== undefined ? `subnet 10.${wanted}.0.0/24 is taken` : 'no free test subnet');
}

// hosts: ['alpha', 'beta'] -> namespaces with 10.<subnet>.0.1, .2, ... ; the machine's end of
// its link to the bridge holds .254, which also serves as their default gateway (nothing
// forwards beyond it).
export function createLan(hosts, { subnet: wanted } = {}) {
  const subnet = claimSubnet(wanted);
  const tag = String(subnet);
  const bridge = `dwbr${tag}`;
  const lan = {
    bridge, ns: `dw${tag}lan`, uplink: `dwg${tag}`, tag, subnet, hosts: [], gateway: `10.${subnet}.0.254`, links: 0,
  };
  try {
    const inLan = (...args) => run('ip', ['-n', lan.ns, ...args]);
    inLan('link', 'set', 'lo', 'up');
    inLan('link', 'add', bridge, 'type', 'bridge');
    inLan('link', 'set', bridge, 'type', 'bridge', 'mcast_snooping', '0');
    inLan('link', 'set', bridge, 'up');
    run('ip', ['link', 'set', `dwp${tag}`, 'netns', lan.ns]);
    inLan('link', 'set', `dwp${tag}`, 'name', 'uplink');
    inLan('link', 'set', 'uplink', 'master', bridge);
    inLan('link', 'set', 'uplink', 'up');
    run('ip', ['addr', 'add', `${lan.gateway}/24`, 'dev', lan.uplink]);
    run('ip', ['link', 'set', lan.uplink, 'up']);
    hosts.forEach((name) => {
      const ns = `dw${tag}${name}`;
      run('ip', ['netns', 'add', ns]);
      const host = { name, ns };
      lan.hosts.push(host);  // listed at once, so a failure below still removes it
      run('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
      host.address = attachHost(lan, host, { ifname: 'eth0', defaultRoute: true });
    });
  } catch (e) {
    destroyLan(lan);
    throw e;
  }
  return lan;
}

// Plugs a host (of this LAN or another) into this LAN's bridge under `ifname`, with the LAN's
// next free address; gives that address.
export function attachHost(lan, host, { ifname = 'eth0', defaultRoute = false } = {}) {
  lan.links += 1;
  const outer = `dwv${lan.tag}${lan.links}`;
  const address = `10.${lan.subnet}.0.${lan.links}`;
  run('ip', ['-n', lan.ns, 'link', 'add', outer, 'type', 'veth', 'peer', 'name', ifname, 'netns', host.ns]);
  run('ip', ['-n', lan.ns, 'link', 'set', outer, 'master', lan.bridge]);
  run('ip', ['-n', lan.ns, 'link', 'set', outer, 'up']);
  run('ip', ['-n', host.ns, 'addr', 'add', `${address}/24`, 'dev', ifname]);
  run('ip', ['-n', host.ns, 'link', 'set', ifname, 'up', 'multicast', 'on']);
  if (defaultRoute) run('ip', ['-n', host.ns, 'route', 'add', 'default', 'via', lan.gateway, 'dev', ifname]);
  return address;
}

// Runs `ip ARGS...` inside a host's namespace (renumbering, links going down and up).
export function ipIn(host, ...args) {
  return run('ip', ['-n', host.ns, ...args]);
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
  // The bridge and the outer ends of the links go with their namespace.
  tryRun('ip', ['netns', 'del', lan.ns]);
  tryRun('ip', ['link', 'del', lan.uplink]);
}

// Loads an nftables ruleset into a namespace (by its name).
export function nftIn(ns, ruleset) {
  execFileSync('ip', ['netns', 'exec', ns, 'nft', '-f', '-'], { input: ruleset, stdio: ['pipe', 'pipe', 'pipe'] });
}

// Counts the DNS queries a test host sends from now on; gives the reader of that count, or null
// without nftables.
export function watchDns(host) {
  try {
    nftIn(host.ns, `table inet dwdns {
      chain out {
        type filter hook output priority 0; policy accept;
        udp dport 53 counter
        tcp dport 53 counter
      }
    }\n`);
  } catch {
    return null;
  }
  return () => [...run('ip', ['netns', 'exec', host.ns, 'nft', 'list', 'table', 'inet', 'dwdns'])
    .matchAll(/packets (\d+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
}

// Counts what a test host sends beyond the test LAN (and loopback, and link-local multicast)
// from now on; gives the reader of that count.
export function countLeaving(host, lan) {
  nftIn(host.ns, `table inet dwleak {
    set seen4 { type ipv4_addr; flags dynamic; }
    set seen6 { type ipv6_addr; flags dynamic; }
    chain out {
      type filter hook output priority 0; policy accept;
      oif lo accept
      ip daddr 10.${lan.subnet}.0.0/24 accept
      ip daddr 224.0.0.0/24 accept
      ip6 daddr { fe80::/10, ff02::/16 } accept
      counter
      meta nfproto ipv4 add @seen4 { ip daddr }
      meta nfproto ipv6 add @seen6 { ip6 daddr }
    }
  }\n`);
  const list = () => run('ip', ['netns', 'exec', host.ns, 'nft', 'list', 'table', 'inet', 'dwleak']);
  const count = () => Number(/counter packets (\d+)/.exec(list())[1]);
  // Where they went, for the message of a failed check.
  count.destinations = () => [...list().matchAll(/elements = \{([^}]*)\}/g)].map((m) => m[1].trim()).join(', ');
  return count;
}
