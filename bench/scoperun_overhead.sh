#!/usr/bin/env bash
# Start-up overhead of the command wrapper: `scoperun --command true` with
# default settings (error reporting on, no suite config file, no accounting)
# against running `true` directly, with hyperfine (no shell in between).
# Prints both medians and their difference, and the mean CPU time (user +
# system; the wrapper's includes the command it runs).
#
#   bench/scoperun_overhead.sh BUILD_DIR [RUNS] [host|systemd]
#
# "host" (default) runs on this host as it is. "systemd" runs both inside a
# private mount namespace whose /run carries the systemd marker, as on a
# production host (needs root and unshare): there the distribution check
# passes silently, while on a host without systemd every run writes the
# check's warning through the logger.
set -euo pipefail
BUILD=${1:?build dir holding src/scoperun/scoperun}
RUNS=${2:-2000}
MODE=${3:-host}
BIN="$(cd "$BUILD" && pwd)/src/scoperun/scoperun"
[ -x "$BIN" ] || { echo "build the scoperun target first" >&2; exit 1; }

if [ "$MODE" = systemd ] && [ -z "${EVR_BENCH_IN_NS:-}" ]; then
  exec env EVR_BENCH_IN_NS=1 unshare -m bash -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec bash "$0" "$@"' "$0" "$BUILD" "$RUNS" "$MODE"
fi

TRUE_BIN=$(command -v true)
WORK=$(mktemp -d /tmp/evr-scoperun-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# An empty root: no suite config file, so reporting is on with the built-in DSN.
export EVENTRELAY_ROOT="$WORK/root"
mkdir -p "$EVENTRELAY_ROOT"
unset EVR_SENTRY_DSN

hyperfine -N --warmup 100 --runs "$RUNS" --export-json "$WORK/result.json" \
  "$TRUE_BIN" "$BIN --command true" >&2

python3 - "$WORK/result.json" "$MODE" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base, wrapped = r[0], r[1]
ms = lambda s: s * 1000
cpu = lambda x: x["user"] + x["system"]
print(f"mode: {sys.argv[2]}")
print(f"true:                    median {ms(base['median']):.3f} ms  mean {ms(base['mean']):.3f} ms")
print(f"scoperun --command true: median {ms(wrapped['median']):.3f} ms  mean {ms(wrapped['mean']):.3f} ms")
print(f"median overhead:         {ms(wrapped['median'] - base['median']):.3f} ms")
print(f"CPU (user+system, mean): true {ms(cpu(base)):.3f} ms, scoperun {ms(cpu(wrapped)):.3f} ms, "
      f"difference {ms(cpu(wrapped) - cpu(base)):.3f} ms")
PY
