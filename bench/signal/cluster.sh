#!/usr/bin/env bash
# Runs the cluster benchmark: dropwave-signal alone, then one, two and three nodes on one redis-server
# (and three behind HAProxy). Needs a built dropwave-signal with Redis support (DROPWAVE_BUILD_DIR,
# default build/), redis-server and haproxy.
set -euo pipefail
cd "$(dirname "$0")"
ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec node cluster.mjs "$@"
