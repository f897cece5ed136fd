#!/usr/bin/env bash
# Resident memory of the idle daemon with 10 incoming packet rules and the
# file gateway (no profiling endpoint unless PPROF_ENABLE is given), in a
# private network namespace: VmRSS with its anonymous and file-backed parts,
# private memory, and the mappings that hold the most resident pages.
#   bench/idle_memory.sh BUILD_DIR [WAIT_SECONDS=10]
# Needs root, nft and ip.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/soak_lib.sh
BUILD=${1:?build dir}
WAIT=${2:-10}
soak_evr "$BUILD"
WORK=$(mktemp -d /tmp/evr-idle.XXXXXX)
NS=evr-idle-$$
PID=""
trap soak_cleanup EXIT
soak_sandbox "$WORK/root" 10
soak_netns "$NS" 10
soak_start_daemon "$WORK" "$NS" PPROF_ENABLE="${PPROF_ENABLE:-}"
sleep "$WAIT"
kill -0 "$PID"
awk '/^(VmRSS|RssAnon|RssFile|RssShmem|VmHWM|Threads):/ {printf "%s %s %s\n", $1, $2, $3}' "/proc/$PID/status"
echo "Private: $(uss_kib "$PID") kB"
echo "resident pages by mapping (kB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6 ? $6 : "[anon]")} /^Rss:/ {rss[name] += $2}
     END {for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n}' "/proc/$PID/smaps" | sort -rn | head -15
