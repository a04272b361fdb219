#!/usr/bin/env bash
# Release check, run by hand before a release (slow: not part of scripts/test). As root.
#
#   tests/release/release-check.sh source     the README's two commands in a fresh Debian 12 root
#   tests/release/release-check.sh first-run  only the first of them, scripts/run (bench/first-run)
#   tests/release/release-check.sh packages   the two packages installed into a fresh Debian 12 root
#   tests/release/release-check.sh            both
#
# Each command's steps and their times (the set-up's package download and install, Node.js, the
# build) are printed with the command's own time.
# Each root is made with mmdebstrap from Debian's mirror in a temporary folder and entered
# with chroot in mount and PID namespaces of its own; the window draws on an Xvfb display
# of this machine. Logs and timings go to $RELEASE_CHECK_LOGS (default: a new folder under /tmp).
#
# What the check itself uses on this machine is installed first where it is missing: Debian's
# mmdebstrap, Xvfb, git, iproute2, procps and util-linux with apt, Node.js with scripts/setup, and the npm
# test tools (ws, for the DevTools connection) with npm ci. A failed step fails its check, and
# the other checks still run; the last line is always the verdict with the logs folder.
set -eEuo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
what=${1:-all}
case "$what" in
  source|first-run|packages|all) ;;
  *) echo "usage: $0 [source|first-run|packages]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then echo "release-check: run as root" >&2; exit 2; fi

WORK=$(mktemp -d /var/tmp/dropwave-release.XXXXXX)
LOGS=${RELEASE_CHECK_LOGS:-$(mktemp -d /tmp/dropwave-release-logs.XXXXXX)}
mkdir -p "$LOGS"
log() { echo "release-check: $*" | tee -a "$LOGS/summary.txt"; }
XVFB_PID=""
status=0
verdict_said=""
verdict() {
  log "logs in $LOGS; $( [ "$status" = 0 ] && echo PASSED || echo FAILED )"
  verdict_said=1
}
cleanup() {
  local rc=$?
  # Stopped before the end (a failed step outside the checks, or a signal): still the verdict.
  if [ -z "$verdict_said" ]; then
    log "stopped before the end (exit status $rc)"
    status=1
    verdict
  fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null; fi
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Only the first failed command: the function calls that fail because of it say nothing more.
on_error() { if [ -z "${error_said:-}" ]; then error_said=1; log "FAILED at line $1: $2"; fi; }
trap 'on_error $LINENO "$BASH_COMMAND"' ERR

# This machine's tools, each with the Debian package that has it.
declare -A tool_package=([mmdebstrap]=mmdebstrap [Xvfb]=xvfb [git]=git [ip]=iproute2 [ps]=procps
  [unshare]=util-linux [mount]=mount [chroot]=coreutils)
missing=()
for tool in "${!tool_package[@]}"; do
  command -v "$tool" >/dev/null || missing+=("${tool_package[$tool]}")
done
if [ ! -r "${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt}" ]; then missing+=(ca-certificates); fi
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing what the check uses: ${missing[*]} (apt-get, log: host-tools.log)"
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; } \
    >>"$LOGS/host-tools.log" 2>&1
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  log "installing Node.js with scripts/setup (log: host-tools.log)"
  bash scripts/setup run >>"$LOGS/host-tools.log" 2>&1
  hash -r
fi
# tests/release/page-loaded.mjs speaks to the window with the test tools' WebSocket client.
# scripts/setup keeps a full install (its package step would otherwise leave out the test tools).
if ! node --input-type=module -e "await import('ws')" >/dev/null 2>&1; then
  log "installing the npm test tools (npm ci, log: host-tools.log)"
  npm ci --no-audit --no-fund --no-progress >>"$LOGS/host-tools.log" 2>&1
fi

# The registries may be reached through a TLS-intercepting proxy that only this machine's
# trust store knows: the roots get this machine's CA bundle, and npm and Node.js are pointed at it.
CA_BUNDLE=${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt}

make_root() {  # folder, packages beyond the minimal base (comma-separated, may be empty)
  local include=()
  if [ -n "$2" ]; then include=(--include="$2"); fi
  mmdebstrap --variant=minbase "${include[@]}" --aptopt='Acquire::Check-Valid-Until "false"' bookworm "$1" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" >>"$LOGS/mmdebstrap.log" 2>&1
  mkdir -p "$1/etc/ssl"
  cp "$CA_BUNDLE" "$1/etc/ssl/release-check-ca.pem"
}

# Runs a command in the root as root, in new mount and PID namespaces (and a network
# namespace of its own with NET=1). The root is bind-mounted onto itself, so that
# `ip netns exec` finds / as a mount point. With IN_ROOT_EXEC=1 the calling (sub)shell becomes
# unshare itself, so that no shell waits on it to report its death.
in_root() {
  local root=$1; shift
  # --kill-child: the namespace's first process dies with unshare, taking everything in it along.
  local ns=(--mount --pid --fork --kill-child --propagation private)
  if [ "${NET:-0}" = 1 ]; then ns+=(--net); fi
  ${IN_ROOT_EXEC:+exec} unshare "${ns[@]}" -- bash -c '
    set -e
    r=$1; shift
    if [ "$NET" = 1 ]; then ip link set lo up; fi
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount -t sysfs sysfs "$r/sys"
    mount --rbind /dev "$r/dev"
    mkdir -p "$r/tmp/.X11-unix"
    mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
    exec chroot "$r" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      NODE_EXTRA_CA_CERTS=/etc/ssl/release-check-ca.pem npm_config_cafile=/etc/ssl/release-check-ca.pem "$@"
  ' in-root "$root" "$@"
}

# Ends everything a backgrounded in_root started: the child of unshare is the namespace's first
# process, and the PID namespace goes with that. It gets SIGTERM first, so that a command that
# cleans up after itself does (it hears the signal as the namespace's first process only where
# it handles it), then SIGKILL.
end_root_processes() {  # pid of the backgrounded in_root (unshare, with IN_ROOT_EXEC=1)
  local init
  for init in $(ps -o pid= --ppid "$1"); do
    kill -TERM "$init" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$init" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$init" 2>/dev/null || true
  done
  wait "$1" 2>/dev/null || true
}

start_display() {
  local n
  for n in $(seq 200 260); do
    if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && return 0; sleep 0.1; done
    fi
  done
  log "no free display"; exit 1
}

free_port() { node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"; }

# Starts a window in the root (root, log file, seconds, command...) and sees its page load
# through its DevTools endpoint; then ends everything the command started.
window_shows_page() {
  local root=$1 logfile=$LOGS/$2 seconds=$3 port pid loaded first="" rc=0
  shift 3
  port=$(free_port)
  # The console is the command's alone: no shell's "Killed" when it is ended.
  IN_ROOT_EXEC=1 in_root "$root" DISPLAY="$DISPLAY" QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$port "$@" >"$logfile" 2>&1 &
  pid=$!
  node tests/release/page-loaded.mjs "$port" "$seconds" > >(tee -a "$LOGS/summary.txt") 2>&1 &
  loaded=$!
  # Whichever ends first: the wait for the page, or the command (which then showed no page).
  wait -n -p first "$loaded" "$pid" || rc=1
  if [ "$first" = "$pid" ]; then
    kill "$loaded" 2>/dev/null || true
    wait "$loaded" 2>/dev/null || true
    log "the command ended before its window showed the page"
    rc=1
  fi
  end_root_processes "$pid"
  return $rc
}

# The steps scripts/setup and scripts/run printed, with their times, into the summary.
log_steps() {  # log file
  grep -E '^scripts/(setup|run): ' "$1" | sed 's/^/release-check:   /' | tee -a "$LOGS/summary.txt" || true
}

check_source() {
  local root=$WORK/source start
  log "source: making a Debian 12 root with git and sudo"
  start=$(date +%s)
  make_root "$root" git,sudo
  git clone --quiet --no-hardlinks "$REPO" "$root/root/kestrovane-dropwave"
  git -C "$root/root/kestrovane-dropwave" checkout --quiet --detach "$(git rev-parse HEAD)"
  log "source: root made in $(( $(date +%s) - start )) s ($(du -sh "$root" | cut -f1)), commit $(git rev-parse --short HEAD)"

  log "source: bash scripts/run (first run: set-up, build, window)"
  start=$(date +%s)
  local run_ok=1
  # scripts/run is the namespace's first process: it closes its window and cleans up on SIGTERM.
  if window_shows_page "$root" source-run.log 3600 bash -c 'cd /root/kestrovane-dropwave && exec bash scripts/run'; then
    log "source: scripts/run showed the page after $(( $(date +%s) - start )) s"
  else
    log "source: scripts/run FAILED after $(( $(date +%s) - start )) s (see source-run.log)"; status=1; run_ok=""
  fi
  log_steps "$LOGS/source-run.log"
  log "source: $(grep -c '' "$LOGS/source-run.log") lines on the console of scripts/run"
  # Less the X folders that Debian's tmpfiles.d/x11.conf makes at every boot.
  log "source: left in the root's /tmp after SIGTERM to scripts/run:" \
    "[$(ls -A "$root/tmp" | { grep -vxE '\.(X11|ICE|XIM|font)-unix' || true; } | tr '\n' ' ')]"
  du -sh "$root" | tee -a "$LOGS/summary.txt"
  if [ "$what" = first-run ]; then return; fi
  # A root whose set-up or build broke off would fail the tests for that reason alone.
  if [ -z "$run_ok" ]; then log "source: scripts/test SKIPPED: scripts/run did not show the page in this root"; return; fi

  log "source: bash scripts/test"
  start=$(date +%s)
  if in_root "$root" bash -c 'cd /root/kestrovane-dropwave && bash scripts/test; rc=$?
      echo "left behind: namespaces [$(ls /run/netns 2>/dev/null | tr "\n" " ")]" \
        "X locks [$(ls -a /tmp | grep -E "^\.X[0-9]+-lock$" | tr "\n" " ")]" \
        "homes [$(ls /tmp | grep -E "^dropwave-" | tr "\n" " ")]" \
        "Wine and runtime folders [$(ls -a /tmp | grep -E "^(\.?wine-|runtime-)" | tr "\n" " ")]" \
        "enabled at boot [$(for s in avahi-daemon haproxy redis-server coturn; do
            systemctl is-enabled --quiet "$s" 2>/dev/null && printf "%s " "$s"; done)]"
      exit $rc' >"$LOGS/source-test.log" 2>&1; then
    log "source: scripts/test passed in $(( $(date +%s) - start )) s"
  else
    log "source: scripts/test FAILED after $(( $(date +%s) - start )) s (see source-test.log)"; status=1
  fi
  log_steps "$LOGS/source-test.log"
  grep -E "^# (pass|fail)|tests passed|left behind" "$LOGS/source-test.log" | tee -a "$LOGS/summary.txt" || true
}

check_packages() {
  local root=$WORK/packages debs exec_line start
  # Built from this commit every time: packages left from another one would be checked instead.
  log "packages: bash scripts/package (log: package.log)"
  start=$(date +%s)
  if ! bash scripts/package >"$LOGS/package.log" 2>&1; then
    log "packages: scripts/package FAILED after $(( $(date +%s) - start )) s (see package.log)"; status=1; return
  fi
  debs=(build-package/kestrovane-dropwave_*.deb build-package/dropwave-signal_*.deb)
  log "packages: built and checked with lintian in $(( $(date +%s) - start )) s: ${debs[*]#build-package/}"
  log "packages: making a Debian 12 root"
  make_root "$root" ""
  mkdir -p "$root/tmp/debs"
  cp "${debs[@]}" "$root/tmp/debs/"

  log "packages: apt-get install both"
  if ! in_root "$root" bash -c 'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y /tmp/debs/*.deb' \
      >"$LOGS/packages-install.log" 2>&1; then
    log "packages: install FAILED (see packages-install.log)"; status=1; return
  fi

  exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/kestrovane-dropwave.desktop")
  log "packages: the desktop entry's command: $exec_line"
  if window_shows_page "$root" packages-window.log 120 QTWEBENGINE_DISABLE_SANDBOX=1 sh -c "exec $exec_line"; then
    log "packages: the window showed the page"
  else
    log "packages: the window FAILED (see packages-window.log)"; status=1
  fi

  # The unit's command line, with the unit's environment file, in a network namespace of its own.
  log "packages: the service from its unit's command line"
  if NET=1 in_root "$root" bash -c '
      unit=/usr/lib/systemd/system/dropwave-signal.service
      cmd=$(sed -n "s/^ExecStart=//p" $unit)
      file=$(sed -n "s/^EnvironmentFile=-\{0,1\}//p" $unit)
      echo "ExecStart=$cmd"; set -a; . "$file"; set +a
      eval "$cmd &"
      for _ in $(seq 50); do
        if exec 3<>/dev/tcp/127.0.0.1/3003; then
          printf "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >&3
          answer=$(cat <&3); kill $!; wait $! 2>/dev/null
          echo "$answer" | tail -n 1
          echo "$answer" | grep -q "\"sid\"" && exit 0; exit 1
        fi 2>/dev/null
        sleep 0.1
      done
      exit 1' >"$LOGS/packages-service.log" 2>&1; then
    log "packages: the service answered a socket.io handshake"
  else
    log "packages: the service FAILED (see packages-service.log)"; status=1
  fi

  log "packages: apt-get purge both"
  if in_root "$root" bash -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y kestrovane-dropwave dropwave-signal
      left=$(ls -d /usr/bin/kestrovane-dropwave /usr/bin/dropwave-signal /etc/default/dropwave-signal \
        /usr/share/applications/kestrovane-dropwave.desktop /usr/lib/systemd/system/dropwave-signal.service \
        /etc/systemd/system/multi-user.target.wants/dropwave-signal.service 2>/dev/null || true)
      echo "left behind: [$left]"; [ -z "$left" ]' >"$LOGS/packages-purge.log" 2>&1; then
    log "packages: both removed, nothing left behind"
  else
    log "packages: removal FAILED (see packages-purge.log)"; status=1
  fi
}

# One check in a subshell of its own: a step that fails under set -e ends that check (the ERR
# trap names it) and the next one still runs.
run_check() {  # function
  local rc
  set +e
  trap - ERR  # the subshell's own trap speaks for it
  ( trap 'on_error $LINENO "$BASH_COMMAND"' ERR; set -e; "$1"; exit "$status" )
  rc=$?
  trap 'on_error $LINENO "$BASH_COMMAND"' ERR
  set -e
  if [ "$rc" != 0 ]; then status=1; fi
}

start_display
case "$what" in
  source|first-run) run_check check_source ;;
  packages) run_check check_packages ;;
  all) run_check check_packages; run_check check_source ;;
esac
verdict
exit $status
