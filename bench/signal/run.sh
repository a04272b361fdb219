#!/usr/bin/env bash
# Runs the signaling benchmark: dropwave-signal against the socket.io reference, in one run.
# Needs a built dropwave-signal (DROPWAVE_BUILD_DIR, default build/) and root or a high hard limit for descriptors.
set -euo pipefail
cd "$(dirname "$0")"
ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec node --max-old-space-size=8192 load.mjs "$@"
