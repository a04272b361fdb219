// The README's "Run a public signaling service" section, run as written: its shell blocks in
// order, in one bash, against this build, with TLS from a test CA.
//
// What differs from a real server, and why:
// - systemd is not the init system here, so `systemctl` and `journalctl` are shell functions that
//   do what systemd would with the installed unit: `daemon-reload` checks the unit and its drop-ins
//   with `systemd-analyze verify`; `restart` (and `enable --now`) copies the LoadCredential= files
//   to the credentials folder and runs the unit's ExecStart line as written with its
//   EnvironmentFile's variables, as tests/release does; `status` and `journalctl` look at that
//   process and its log. The unit's sandboxing is checked by `systemd-analyze verify`, not applied.
// - Absolute system paths (/usr/bin/, /lib/systemd/, /etc/, /run/credentials/) are moved under a
//   temporary root, in the blocks and in what the functions read from the unit, so nothing is
//   installed on this machine. `sudo` runs its command (the test runs as root).
// - `cmake` is a function that does nothing: the build under test is already there.
// - The blocks run in a network and mount namespace of their own: port 443 is free there and
//   signal.example.org names 127.0.0.1 (a hosts file mounted over /etc/hosts). The certificate
//   certbot would have left in /etc/letsencrypt comes from a test CA, which curl trusts through
//   CURL_CA_BUNDLE.
// Blocks marked `<!-- readme-test: skip (reason) -->` are not run, for the reason given.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { buildDir, serverBinary } from './helpers.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

// The shell blocks of a README section, with the skip marks in front of them.
export function sectionBlocks(markdown, title) {
  const start = markdown.indexOf(`\n## ${title}\n`);
  assert.ok(start >= 0, `the README has a section "${title}"`);
  const rest = markdown.slice(start + 1);
  const end = rest.indexOf('\n## ', 1);
  const section = end < 0 ? rest : rest.slice(0, end);
  const blocks = [];
  const fence = /(?:<!-- readme-test: skip \(([^)]*)\) -->\n)?```sh\n([\s\S]*?)```/g;
  for (let m; (m = fence.exec(section));) blocks.push({ skip: m[1] || null, code: m[2] });
  return blocks;
}

const systemPaths = /(^|[\s:=-])\/(usr\/bin|lib\/systemd|etc|run\/credentials)\//gm;
const underRoot = (text, root) => text.replace(systemPaths, (m, before, where) => `${before}${root}/${where}/`);

const preamble = String.raw`
set -euo pipefail
ip link set lo up
mount --bind "$HOSTS" /etc/hosts
sudo() { "$@"; }
cmake() { echo "(cmake $*: skipped, the build under test is used)"; }
unit=dropwave-signal.service
under_root() { sed -E 's#(^|[[:space:]:=-])/(usr/bin|lib/systemd|etc|run/credentials)/#\1'"$ROOT"'/\2/#g'; }
unit_lines() {  # the unit's lines with its drop-ins', paths under the root
  local f
  for f in "$ROOT/lib/systemd/system/$unit" "$ROOT"/etc/systemd/system/$unit.d/*.conf; do
    if [ -e "$f" ]; then cat "$f"; fi
  done | under_root
}
service_pid=""
service_stop() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"; wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=""
}
service_start() {
  local credentials="$ROOT/run/credentials/$unit" id source cmd file
  rm -rf "$credentials"; mkdir -p "$credentials"
  while IFS=: read -r id source; do
    install -m 400 "$source" "$credentials/$id"
  done < <(unit_lines | sed -n 's/^LoadCredential=//p')
  cmd=$(unit_lines | sed -n 's/^ExecStart=//p')
  file=$(unit_lines | sed -n 's/^EnvironmentFile=-\{0,1\}//p')
  mkdir -p "$ROOT/var/log"
  (set -a; . "$file"; set +a; eval "exec $cmd" 2>>"$ROOT/var/log/$unit.journal") &
  service_pid=$!
  # Started once it says it listens (or gone, which status then shows).
  starts=$((starts + 1))
  for _ in $(seq 200); do
    [ "$(grep -c "listening on" "$ROOT/var/log/$unit.journal" 2>/dev/null)" -ge "$starts" ] && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
}
starts=0
systemctl() {
  local verb=$1; shift
  case "$verb" in
    daemon-reload) systemd_verify ;;
    enable) if [ "$1" = --now ]; then service_start; fi ;;
    restart) service_stop; service_start ;;
    stop) service_stop ;;
    status)
      if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        echo "● $unit - active (running), pid $service_pid"; tail -n 5 "$ROOT/var/log/$unit.journal"
      else
        echo "● $unit - inactive (dead)"; return 3
      fi ;;
    *) echo "systemctl $verb: not emulated" >&2; return 1 ;;
  esac
}
journalctl() {
  local n=10
  while [ $# -gt 0 ]; do case "$1" in -n) n=$2; shift 2 ;; *) shift ;; esac; done
  tail -n "$n" "$ROOT/var/log/$unit.journal"
}
trap service_stop EXIT
`;

// systemd-analyze verify sees the unit and its drop-ins in a root of its own, beside the
// machine's own units (which the unit names: network.target, multi-user.target).
const verifyFunction = String.raw`
systemd_verify() {
  local v="$ROOT/verify/root" out
  rm -rf "$v"; mkdir -p "$v/usr/lib/systemd" "$v/etc/systemd/system" "$v/usr/bin"
  cp -a /lib/systemd/system "$v/usr/lib/systemd/system"
  cp "$ROOT/lib/systemd/system/$unit" "$v/usr/lib/systemd/system/$unit"
  if [ -d "$ROOT/etc/systemd/system/$unit.d" ]; then cp -a "$ROOT/etc/systemd/system/$unit.d" "$v/etc/systemd/system/"; fi
  cp "$ROOT/usr/bin/dropwave-signal" "$v/usr/bin/dropwave-signal"
  ln -sfn usr/lib "$v/lib"
  out=$(systemd-analyze verify --man=no --root="$v" "/usr/lib/systemd/system/$unit" 2>&1) || { echo "$out" >&2; return 1; }
  if [ -n "$out" ]; then echo "systemd-analyze verify: $out" >&2; return 1; fi
  echo "(systemd-analyze verify: the unit and its drop-ins are clean)"
}
`;

describe('README: Run a public signaling service', () => {
  let dir;
  const skip = process.getuid?.() !== 0 ? 'needs root (namespaces, port 443)'
    : !has('unshare') || !has('openssl') || !has('curl') ? 'needs unshare, openssl and curl'
      : !fs.existsSync(serverBinary) ? 'dropwave-signal is not built' : false;

  before(() => {
    if (skip) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-readme-'));
  });
  after(() => {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('the section\'s commands install, configure TLS, start, restart and watch the service', { skip }, (t) => {
    const blocks = sectionBlocks(fs.readFileSync(path.join(repo, 'README.md'), 'utf8'), 'Run a public signaling service');
    const run = blocks.filter((b) => !b.skip);
    assert.ok(run.length >= 4, 'install, configure, start and watch blocks');
    for (const b of blocks.filter((x) => x.skip)) assert.ok(b.skip.length > 10, 'a skipped block says why');

    // Where the commands run: the repository's packaging files and this build as "build".
    const root = path.join(dir, 'root');
    const work = path.join(dir, 'src');
    fs.mkdirSync(work);
    fs.symlinkSync(path.join(repo, 'packaging'), path.join(work, 'packaging'));
    fs.symlinkSync(path.dirname(path.dirname(serverBinary)), path.join(work, 'build'));
    for (const d of ['usr/bin', 'lib/systemd/system', 'etc/default']) fs.mkdirSync(path.join(root, d), { recursive: true });

    // What certbot would have left for signal.example.org, signed by a test CA.
    const live = path.join(root, 'etc/letsencrypt/live/signal.example.org');
    fs.mkdirSync(live, { recursive: true });
    const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
      '-subj', '/CN=Dropwave README test CA');
    fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:signal.example.org\n');
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(live, 'privkey.pem'), '-out', 'server.csr',
      '-subj', '/CN=signal.example.org');
    openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', path.join(live, 'fullchain.pem'), '-days', '2', '-extfile', 'ext.cnf');
    fs.writeFileSync(path.join(dir, 'hosts'), '127.0.0.1 localhost signal.example.org\n');

    const script = [preamble, has('systemd-analyze') ? verifyFunction : 'systemd_verify() { echo "(no systemd-analyze here)"; }',
      ...run.map((b, i) => `echo "### block ${i + 1}"\n${underRoot(b.code, root)}`)].join('\n');
    fs.writeFileSync(path.join(dir, 'readme.sh'), script);
    const result = spawnSync('unshare', ['--net', '--mount', '--propagation', 'private', 'bash', path.join(dir, 'readme.sh')], {
      cwd: work,
      encoding: 'utf8',
      timeout: 120000,
      env: { ...process.env, ROOT: root, HOSTS: path.join(dir, 'hosts'), CURL_CA_BUNDLE: path.join(dir, 'ca.pem') },
    });
    const output = `${result.stdout}\n${result.stderr}`;
    assert.equal(result.status, 0, output);
    // Installed where the unit expects it, started, restarted with TLS on 443, and watched.
    assert.ok(fs.existsSync(path.join(root, 'usr/bin/dropwave-signal')));
    if (has('systemd-analyze')) assert.match(output, /the unit and its drop-ins are clean/);
    else t.diagnostic('systemd-analyze is not installed (Debian package systemd): the unit was not verified');
    assert.match(output, /active \(running\)/);
    assert.match(output, /^ok$/m, '/healthz over https');
    assert.match(output, /^dropwave_signal_connections \d+$/m, '/metrics from loopback');
    assert.match(output, /listening on 127\.0\.0\.1:3003 \(public mode\)/, 'first start: the packaged settings');
    assert.match(output, /listening on 0\.0\.0\.0:443 \(public mode, TLS\)/, 'after the TLS configuration');
  });
});
