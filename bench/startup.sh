#!/usr/bin/env bash
# Start-up time to READY=1 of the daemon with 10 rules and the file gateway
# (no accounting), in a private network namespace.
#   bench/startup.sh BUILD_DIR [RUNS=21]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/soak_lib.sh
BUILD=${1:?build dir}
RUNS=${2:-21}
soak_evr "$BUILD"
WORK=$(mktemp -d /tmp/evr-startup.XXXXXX)
NS=evr-start-$$
trap 'ip netns del "$NS" 2>/dev/null || true; [ -n "${KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT
soak_sandbox "$WORK/root" 10
soak_netns "$NS" 10
# The first run also creates the log directory; every run after it finds
# the sandbox as a started-before host would.
python3 bench/startup_ready.py "$EVR" "$WORK/root" "$NS" "$RUNS"
