#!/usr/bin/env bash
# The metrics endpoint of the whole daemon (10 incoming packet rules, file
# gateway) beside clients that hold connections without finishing a request:
# scrape latency (connect to the end of the answer) and the daemon's CPU,
# with no such clients (the anchor) and with IDLE clients that send nothing
# plus SLOW clients that send a header one byte every 0.12 s, each connecting
# again whenever the daemon closes it. Each repetition runs the anchor and the
# loaded case back to back on the same daemon and prints the ratio of their
# median latencies.
#   bench/metrics_idle.sh BUILD_DIR [REPEAT=5] [SCRAPES=200] [IDLE=200] [SLOW=10] [HOLD_SECONDS=5]
# Needs root, nft and ip (the daemon runs in a private network namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/soak_lib.sh
BUILD=${1:?build dir}
REPEAT=${2:-5}
SCRAPES=${3:-200}
IDLE=${4:-200}
SLOW=${5:-10}
HOLD=${6:-5}
soak_evr "$BUILD"
CLIENTS=$(realpath "$BUILD")/tests/e2e/metrics_clients
[ -x "$CLIENTS" ] || { echo "build metrics_clients first" >&2; exit 1; }
WORK=$(mktemp -d /tmp/evr-metrics-idle.XXXXXX)
NS=evr-metrics-$$
ADDR=127.0.0.1:9466
PID=""
trap soak_cleanup EXIT
soak_sandbox "$WORK/root" 10
soak_netns "$NS" 10
soak_start_daemon "$WORK" "$NS" EVENTRELAY_METRICS_LISTEN="$ADDR"
echo "load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, $SCRAPES scrapes 10 ms apart per case, CPU over ${HOLD} s held"
ratios=()
for ((r = 1; r <= REPEAT; r++)); do
  base=$(ip netns exec "$NS" "$CLIENTS" bench "$ADDR" "$PID" 0 0 "$SCRAPES" "$HOLD") || true  # failed scrapes are in the line
  load=$(ip netns exec "$NS" "$CLIENTS" bench "$ADDR" "$PID" "$IDLE" "$SLOW" "$SCRAPES" "$HOLD") || true
  echo "run $r anchor: $base"
  echo "run $r loaded: $load"
  m0=$(sed -E 's/.* median_us=([0-9.]+).*/\1/' <<<"$base")
  m1=$(sed -E 's/.* median_us=([0-9.]+).*/\1/' <<<"$load")
  ratio=$(awk -v a="$m1" -v b="$m0" 'BEGIN {if (a < 0 || b <= 0) print "n/a"; else printf "%.2f", a / b}')
  ratios+=("$ratio")
  echo "run $r median latency ratio loaded/anchor: ${ratio}x"
done
kill -0 "$PID"
printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {printf "ratio median of %d runs: %sx (runs: ", NR, v[int((NR + 1) / 2)]; for (i = 1; i <= NR; i++) printf "%s%s", v[i], (i < NR ? " " : ")\n")}'
echo "daemon threads: $(threads_of "$PID"), VmRSS $(rss_kib "$PID") kB"
