#!/usr/bin/env bash
# The first `bash scripts/run` in a fresh Debian 12 root (git and sudo only), from the command to
# the window's page loaded, with the steps of the same run: the Debian package download and
# install, Node.js, and the build of the window and the server. As root; needs mmdebstrap and
# Xvfb. Appends the figures, with the machine's load before and after, to the report.
#
#   sudo bash bench/first-run/measure.sh [REPORT]     (REPORT: bench/first-run/results.txt)
set -euo pipefail
cd "$(dirname "$0")/../.."
report=${1:-bench/first-run/results.txt}
logs=$(mktemp -d /var/tmp/dropwave-first-run.XXXXXX)

{
  echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD), $(nproc) cores"
  echo "load before: $(uptime)"
} | tee -a "$report"
status=0
RELEASE_CHECK_LOGS=$logs bash tests/release/release-check.sh first-run || status=$?
{
  sed -n 's/^release-check: //p' "$logs/summary.txt" | grep -vE '^logs in '
  grep -E '^[0-9.]+[KMG]\s' "$logs/summary.txt" | sed 's/^/root size: /'
  echo "load after: $(uptime)"
  echo "logs: $logs"
} | tee -a "$report"
exit $status
