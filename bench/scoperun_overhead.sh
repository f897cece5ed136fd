#!/usr/bin/env bash
# Start-up cost of the command wrapper against a plain C wrapper that forks,
# execs and waits: `scoperun --command true` against `timeout 10 true`, both
# run by hyperfine with no shell in between, on a host with and without
# systemd. Prints, per mode, the median wall time of each command, the ratio
# of the medians and the median of the per-round ratios.
#
#   bench/scoperun_overhead.sh BUILD_DIR [RUNS_PER_ROUND] [ROUNDS] [MODES]
#
# RUNS_PER_ROUND (default 200) runs of each command make one hyperfine call;
# ROUNDS (default 10) such calls per mode, the order of the two commands
# swapped every round so that neither always runs first on a noisy machine.
# MODES (default "nosystemd systemd"): each mode runs in a private mount
# namespace whose /run is an empty tmpfs, with the systemd marker
# /run/systemd/system created for "systemd" (a production host: the
# distribution check reads the release file and passes silently) and absent
# for "nosystemd" (every run writes the check's warning through the logger).
# Nothing on the host changes. Needs root, unshare, hyperfine and python3.
#
# Settings of every run: EVENTRELAY_ROOT is an empty directory (no suite
# configuration, so error reporting is on with the built-in DSN, and nothing
# is reported since `true` succeeds), EVR_SENTRY_DSN unset, PATH the system's.
# EVR_BENCH_CONFIG=FILE copies FILE in as the suite configuration instead.
set -euo pipefail
BUILD=${1:?build dir holding src/scoperun/scoperun}
RUNS=${2:-200}
ROUNDS=${3:-10}
MODES=${4:-nosystemd systemd}
BIN="$(cd "$BUILD" && pwd)/src/scoperun/scoperun"
[ -x "$BIN" ] || { echo "build the scoperun and scoperun_extras targets first" >&2; exit 1; }
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

if [ -n "${EVR_BENCH_MODE:-}" ]; then
  # Inside the namespace of one mode: the rounds themselves.
  OUT=${EVR_BENCH_OUT:?}
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  TIMEOUT_BIN=$(command -v timeout)
  for ((i = 0; i < ROUNDS; i++)); do
    a=("$TIMEOUT_BIN 10 true" "$BIN --command true")
    if ((i % 2)); then a=("${a[1]}" "${a[0]}"); fi
    hyperfine -N --style none --warmup 20 --runs "$RUNS" --export-json "$OUT/round$i.json" "${a[@]}" >/dev/null
  done
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "needs root (private mount namespaces)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/evr-scoperun-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export EVENTRELAY_ROOT="$WORK/root"
mkdir -p "$EVENTRELAY_ROOT"
if [ -n "${EVR_BENCH_CONFIG:-}" ]; then
  mkdir -p "$EVENTRELAY_ROOT/etc/sysconfig/castellan"
  cp "$EVR_BENCH_CONFIG" "$EVENTRELAY_ROOT/etc/sysconfig/castellan/castellan-merged.config"
fi
unset EVR_SENTRY_DSN

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for mode in $MODES; do
  case $mode in
    systemd) marker='mkdir -p /run/systemd/system' ;;
    nosystemd) marker=':' ;;
    *) echo "unknown mode $mode (systemd or nosystemd)" >&2; exit 2 ;;
  esac
  mkdir -p "$WORK/$mode"
  EVR_BENCH_MODE=$mode EVR_BENCH_OUT="$WORK/$mode" unshare -m --propagation private bash -c \
    "mount -t tmpfs tmpfs /run && $marker && exec bash \"\$0\" \"\$@\"" "$SELF" "$BUILD" "$RUNS" "$ROUNDS"
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$WORK" "$MODES" "$RUNS" "$ROUNDS" <<'PY'
import glob, json, os, statistics, sys
work, modes, runs, rounds = sys.argv[1], sys.argv[2].split(), sys.argv[3], sys.argv[4]
print(f"{rounds} rounds x {runs} runs of each command per mode (hyperfine -N), medians of all runs")
print(f"{'mode':<10} {'timeout 10 true':>16} {'scoperun --command true':>24} {'ratio':>7} {'median round ratio':>19}")
for mode in modes:
    anchor, wrapped, ratios = [], [], []
    for f in sorted(glob.glob(os.path.join(work, mode, "round*.json"))):
        res = json.load(open(f))["results"]
        t = {("scoperun" if "scoperun" in r["command"] else "anchor"): r["times"] for r in res}
        anchor += t["anchor"]
        wrapped += t["scoperun"]
        ratios.append(statistics.median(t["scoperun"]) / statistics.median(t["anchor"]))
    a, w = statistics.median(anchor), statistics.median(wrapped)
    print(f"{mode:<10} {a*1e3:>13.3f} ms {w*1e3:>21.3f} ms {w/a:>7.3f} {statistics.median(ratios):>19.3f}")
PY
