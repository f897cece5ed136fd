#!/usr/bin/env bash
# SIGKILL during heavy spooling, then restart: the daemon with 10 rules and a
# short submit period spools incidents of a running flood; it is killed with
# SIGKILL at a random moment ROUNDS times and started again on the same spool
# each time. At the end a last run is stopped with SIGTERM and every queue file
# is read back with fgwcat.
#   bench/soak_kill.sh BUILD_DIR [ROUNDS=10]
# Needs root, nft, ip; BUILD_DIR with eventrelay, fgwcat, nflog_flood_gen.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/soak_lib.sh
BUILD=${1:?build dir}
ROUNDS=${2:-10}
RULES=10
soak_bins "$BUILD"
WORK=$(mktemp -d /tmp/evr-kill.XXXXXX)
SB=$WORK/root
SPOOL=$SB/var/castellan/gw.dir
NS=evr-kill-$$
PID="" GPID=""
cleanup() {
  [ -n "$GPID" ] && kill "$GPID" 2>/dev/null || true
  [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi
}
trap cleanup EXIT
soak_sandbox "$SB" $RULES
soak_netns "$NS" $RULES

start() {
  local log; log=$(soak_log "$SB")
  [ -f "$log" ] && cat "$log" >>"$WORK/all.log" && rm -f "$log"
  EVENTRELAY_ROOT=$SB EVENTRELAY_REQWARDEN_OWNER="$(id -un)" NOTIFY_SOCKET="" \
    ip netns exec "$NS" "$EVR" -submit 200ms >>"$WORK/stdout" 2>>"$WORK/stderr" &
  PID=$!
  soak_wait_listening "$SB" "$PID"
}

ip netns exec "$NS" "$GEN" "$SOAK_ADDR" 6000 $((ROUNDS * 6 + 30)) 400000 $RULES >"$WORK/gen.out" &
GPID=$!
killed=0
for ((r = 0; r < ROUNDS; r++)); do
  start
  sleep "$(awk -v s=$RANDOM 'BEGIN {srand(s); printf "%.2f", 1 + 3 * rand()}')"
  kill -KILL "$PID"
  wait "$PID" 2>/dev/null || true  # the shell's "Killed" notice goes to stderr
  PID=""
  killed=$((killed + 1))
done
before_last=$(ls "$SPOOL" | grep -vc '_tmp$' || true)
start
sleep 3
kill -TERM "$PID"
STATUS=0
wait "$PID" || STATUS=$?
PID=""
kill "$GPID" 2>/dev/null || true
wait "$GPID" 2>/dev/null || true
GPID=""

files=$(ls "$SPOOL" | grep -vc '_tmp$' || true)
tmps=$(ls "$SPOOL" | grep -c '_tmp$' || true)
FGW=0
"$FGWCAT" "$SPOOL" >"$WORK/records" 2>"$WORK/fgwcat.err" || FGW=$?
records=$(wc -l <"$WORK/records")
bad=$(python3 -c '
import json, sys
bad = 0
for line in open(sys.argv[1]):
    try: json.loads(line)
    except ValueError: bad += 1
print(bad)' "$WORK/records")
echo "SIGKILL rounds: $killed (each 1-4 s after the listener came up, flood running, -submit 200ms)"
echo "queue files: $files ($before_last before the last run), _tmp files left: $tmps"
echo "records read back: $records, not valid JSON: $bad; fgwcat exit status $FGW"
[ -s "$WORK/fgwcat.err" ] && { echo "fgwcat said:"; cat "$WORK/fgwcat.err"; }
echo "last run after the kills: exit status $STATUS after SIGTERM"
[ "$FGW" = 0 ] && [ "$bad" = 0 ] && [ "$STATUS" = 0 ] && [ "$files" -gt "$before_last" ]
