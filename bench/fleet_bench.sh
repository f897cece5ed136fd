#!/usr/bin/env bash
# A simulated fleet into one three-server JetStream cluster on loopback, in a
# private network namespace of its own (gone when the script ends): N
# eventrelay daemons, each with its own EVENTRELAY_ROOT, socket, NFLOG group,
# machine ID and UTS namespace. Prints messages/s, the acknowledgement
# latency, per-daemon CPU and memory, and the drain after a full outage
# (bench/fleet_bench.py says how each is taken). As root.
#   bash bench/fleet_bench.sh N [build-dir]          e.g. 10, 50, 200
#   STEADY=30 OUTAGE=30 bash bench/fleet_bench.sh 50  (seconds of each phase)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "run as root: network and UTS namespaces, NFLOG" >&2; exit 1; }
N=${1:?number of daemons}
BUILD=${2:-build}
OUT=$(mktemp -d /tmp/evr-fleet-bench-XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$OUT"' EXIT; echo "work directory: $OUT" >&2
cmake --build "$BUILD" -j2 --target eventrelay fleetcat >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FLEETCAT=$PWD/$BUILD/src/fleet/fleetcat \
  unshare --net -- python3 bench/fleet_bench.py "$N" "$PWD/$BUILD/src/eventrelay/eventrelay" "$OUT"
