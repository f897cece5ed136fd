#!/usr/bin/env bash
# A restart of the packaged unit under a paced flood, in a throw-away systemd
# box (tests/e2e/systemd_box.sh): the time "systemctl restart" takes until the
# new process's READY=1 (systemctl returns then, the unit being of type
# notify), and how many logged packets waited in the kept NFLOG socket while
# no process read it (the new process counts them on its way to the answer of
# its first request and logs the number). Ends with a stop and compares the
# spool with the rule's kernel counter. The anchor: a plain start of the
# stopped unit to READY=1, in the same box.
#
#   bench/restart_handover.sh BUILD_DIR [RESTARTS] [RATE]
#
# Needs root; the flood is nflog_flood_gen (500 sources, RATE packets/s,
# default 5000) on the box's own loopback.
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
N=${2:-10}
RATE=${3:-5000}
SRC=$(cd "$(dirname "$0")/.." && pwd)
GEN=$(find "$BUILD" -name nflog_flood_gen -type f | head -1)
[ -x "$GEN" ] || { echo "build nflog_flood_gen first" >&2; exit 1; }
DIR=$(mktemp -d /tmp/evr-restart-bench.XXXXXX)
coproc BOX { bash "$SRC/tests/e2e/systemd_box.sh" hold "$DIR" hybrid; }
BOX_HOLDER=$BOX_PID
cleanup() {
  [ -n "${GEN_PID:-}" ] && kill "$GEN_PID" 2>/dev/null || true
  exec {BOX[1]}>&- 2>/dev/null || true
  wait "$BOX_HOLDER" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
read -r state PID INSIDE <&"${BOX[0]}"
[ "$state" = running ] || { echo "box: $state $PID $INSIDE" >&2; exit 1; }
inbox() { nsenter -t "$PID" -a "$@"; }
# Milliseconds a command in the box takes.
ms_of() { local t0 t1; t0=$(date +%s%N); inbox "$@"; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }

bash "$SRC/tests/e2e/box_service.sh" "$BUILD" "$DIR" "$PID" -submit 60s >/dev/null
SB=$DIR/root
mkdir -p "$SB/etc/castellan"
printf 'groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  ssh:\n    id: 11\n    name: SSH scan\n' >"$SB/etc/castellan/eventrelay.conf"
mkdir -p "$SB/etc/sysconfig/castellan" "$SB/var/castellan/gw.dir"
printf 'ERROR_REPORTING:\n  enable: false\n' >"$SB/etc/sysconfig/castellan/castellan-merged.config"
nsenter -t "$PID" -n ip addr add 10.88.0.1/32 dev lo
nsenter -t "$PID" -n nft -f - <<'NFT'
table inet flood {
  chain in {
    type filter hook input priority 0; policy accept;
    udp dport 7000 counter log prefix "ssh" group 7
  }
}
NFT
# Restarts in quick succession would hit the manager's start limit.
printf '[Unit]\nStartLimitIntervalSec=0\n' >"$DIR/units/eventrelay.service.d/bench.conf"
inbox systemctl daemon-reload
inbox systemctl start eventrelay
nsenter -t "$PID" -n "$GEN" 10.88.0.1 7000 $((N * 3 + 10)) 500 1 udp "$RATE" >/dev/null &
GEN_PID=$!
sleep 2
ms=()
for i in $(seq "$N"); do
  ms+=("$(ms_of systemctl restart eventrelay)")
  sleep 1
done
kill "$GEN_PID" 2>/dev/null || true
wait "$GEN_PID" 2>/dev/null || true
GEN_PID=""
sleep 2
inbox systemctl stop eventrelay
LOG=$SB/var/log/castellan/castellan-eventrelay/log.rotate
waiting=$(sed -n 's/.*took over the stored socket of group 7: \([0-9]*\) packets were waiting.*/\1/p' "$LOG" | tr '\n' ' ')
logged=$(nsenter -t "$PID" -n nft list table inet flood | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
spooled=$(/usr/bin/python3 "$SRC/tests/e2e/fgw_spool.py" "$SB/var/castellan/gw.dir" | /usr/bin/python3 -c '
import json, sys
n = 0
for line in sys.stdin:
    f = json.loads(line)
    if f["method"] != "EVENTRELAY_LOG": continue
    for r in f["records"]:
        for i in json.loads(r):
            if i["rule_id"] == 11: n += i["stats"]["times"]
print(n)')
# The anchor: a plain start of the stopped unit (no kept sockets), same box.
anchor=()
for i in $(seq "$N"); do
  anchor+=("$(ms_of systemctl start eventrelay)")
  inbox systemctl stop eventrelay
done
sorted=$(printf '%s\n' "${ms[@]}" | sort -n | tr '\n' ' ')
sorted_anchor=$(printf '%s\n' "${anchor[@]}" | sort -n | tr '\n' ' ')
echo "restart to READY=1 (ms, sorted): $sorted"
echo "anchor, start of the stopped unit to READY=1 (ms, sorted): $sorted_anchor"
echo "packets waiting in the kept socket at each take-over: $waiting"
echo "logged by the kernel: $logged, in the spool: $spooled"
