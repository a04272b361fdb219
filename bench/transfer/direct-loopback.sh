#!/bin/bash
# The direct path engine to engine on loopback beside the machine's own limit:
# sha256sum of the file and a plain cp of it, all on one file in one run; then
# the same transfer cut under the receiver at 90 % and resumed.
#
#   bench/transfer/direct-loopback.sh [MiB]      (default 2048)
#
# DROPWAVE_BUILD_DIR names the build (default ./build); TMPDIR where the
# source, the copy and the received file go (three times the size).
# Besides wall-clock MB/s it gives CPU seconds (user + system) per GiB, which
# a machine shared with other work does not distort the way it does the clock.
set -euo pipefail
mib=${1:-2048}
build=${DROPWAVE_BUILD_DIR:-build}
tool=$build/host/direct-loopback
dir=$(mktemp -d "${TMPDIR:-/tmp}/direct-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

calc() { awk "BEGIN { printf \"%.${2:-1}f\", $1 }"; }
field() { sed -n "s/.*\"$1\":\\([0-9.]*\\).*/\\1/p"; }
# Runs a command; sets `wall` and `cpu` (seconds).
timed() {
  local t0 t1 out
  TIMEFORMAT='%U %S'
  t0=$(date +%s.%N)
  out=$({ time "$@" > /dev/null; } 2>&1)
  t1=$(date +%s.%N)
  wall=$(calc "$t1 - $t0" 3)
  cpu=$(echo "$out" | tail -1 | awk '{ printf "%.2f", $1 + $2 }')
}

head -c "${mib}M" /dev/urandom > "$dir/src"
bytes=$(stat -c %s "$dir/src")
gib=$(calc "$bytes / 1073741824" 3)
cat "$dir/src" > /dev/null  # every run starts from the page cache

timed sha256sum "$dir/src"
sha=$(calc "$bytes / $wall / 1e6"); sha_cpu=$(calc "$cpu / $gib" 2)
timed cp "$dir/src" "$dir/copy"
cpr=$(calc "$bytes / $wall / 1e6"); cp_cpu=$(calc "$cpu / $gib" 2)
rm -f "$dir/copy"

run=$("$tool" --file "$dir/src" --staging "$dir")
direct=$(echo "$run" | field mb_per_s); direct_cpu=$(calc "$(echo "$run" | field cpu_seconds) / $gib" 2)
cut=$("$tool" --file "$dir/src" --staging "$dir" --cut-at 0.9)
sent=$(echo "$cut" | field payload_sent)

slower=$(calc "($sha < $cpr) ? $sha : $cpr")
echo "file:         $mib MiB"
echo "sha256sum:    $sha MB/s, $sha_cpu CPU s/GiB"
echo "cp:           $cpr MB/s, $cp_cpu CPU s/GiB"
echo "direct path:  $direct MB/s = $(calc "100 * $direct / $slower" 0) % of the slower of the two;" \
     "$direct_cpu CPU s/GiB for sender and receiver together"
echo "cut at 90 %:  $(echo "$cut" | field mb_per_s) MB/s; $sent bytes sent for $bytes:" \
     "$(calc "100 * ($sent - $bytes) / $bytes" 2) % of the file sent again"
uptime
