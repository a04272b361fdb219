#!/bin/sh
# The direct path engine to engine on loopback beside the machine's own limit:
# sha256sum of the file and a plain cp of it, all on one file in one run; then
# the same transfer cut under the receiver at 90 % and resumed.
#
#   bench/transfer/direct-loopback.sh [MiB]      (default 2048)
#
# DROPWAVE_BUILD_DIR names the build (default ./build); TMPDIR where the
# source, the copy and the received file go (three times the size).
set -eu
mib=${1:-2048}
build=${DROPWAVE_BUILD_DIR:-build}
tool=$build/host/direct-loopback
dir=$(mktemp -d "${TMPDIR:-/tmp}/direct-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

now() { date +%s.%N; }
rate() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN { printf "%.1f", b / (t1 - t0) / 1e6 }'; }
field() { sed -n "s/.*\"$1\":\\([0-9.]*\\).*/\\1/p"; }

head -c "${mib}M" /dev/urandom > "$dir/src"
bytes=$(stat -c %s "$dir/src")
cat "$dir/src" > /dev/null  # every run starts from the page cache

t0=$(now); sha256sum "$dir/src" > /dev/null; t1=$(now)
sha=$(rate "$bytes" "$t0" "$t1")
t0=$(now); cp "$dir/src" "$dir/copy"; sync "$dir/copy"; t1=$(now)
cpr=$(rate "$bytes" "$t0" "$t1")
rm -f "$dir/copy"

run=$("$tool" --file "$dir/src" --staging "$dir")
direct=$(echo "$run" | field mb_per_s)
cut=$("$tool" --file "$dir/src" --staging "$dir" --cut-at 0.9)
sent=$(echo "$cut" | field payload_sent)

slower=$(awk -v a="$sha" -v b="$cpr" 'BEGIN { print (a < b) ? a : b }')
echo "file:            $mib MiB"
echo "sha256sum:       $sha MB/s"
echo "cp (+ sync):     $cpr MB/s"
echo "direct path:     $direct MB/s = $(awk -v d="$direct" -v s="$slower" 'BEGIN { printf "%.0f", 100 * d / s }') % of the slower of the two"
echo "cut at 90 %:     $(echo "$cut" | field mb_per_s) MB/s, $sent bytes sent for $bytes = $(awk -v s="$sent" -v b="$bytes" 'BEGIN { printf "%.1f", 100 * (s - b) / b }') % of the file sent again"
