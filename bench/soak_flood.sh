#!/usr/bin/env bash
# NFLOG flood soak: the daemon with 10 incoming packet rules in a private
# network namespace, flooded for SECONDS by the raw-socket generator with
# SOURCES distinct source addresses (more than the rule tables hold), spread
# over the 10 rules. Samples resident memory, threads and CPU every 10 s,
# keeps the per-period "counters" lines, scrapes /metrics at the end, stops the
# daemon with SIGTERM and reads every spooled queue file back with fgwcat.
# Prints a summary; the raw samples stay in the work directory with KEEP=1.
#   bench/soak_flood.sh BUILD_DIR [SECONDS=600] [SOURCES=400000]
# Needs root, nft, ip, curl; BUILD_DIR with eventrelay, fgwcat, nflog_flood_gen.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/soak_lib.sh
BUILD=${1:?build dir}
SECS=${2:-600}
SOURCES=${3:-400000}
SUBMIT=${SUBMIT:-1m}
RULES=10
PPROF=127.0.0.1:16061
soak_bins "$BUILD"

WORK=$(mktemp -d /tmp/evr-soak.XXXXXX)
SB=$WORK/root
NS=evr-soak-$$
PID="" GPID=""
cleanup() {
  [ -n "$GPID" ] && kill "$GPID" 2>/dev/null || true
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi
}
trap cleanup EXIT

soak_sandbox "$SB" $RULES
soak_netns "$NS" $RULES
EVENTRELAY_ROOT=$SB EVENTRELAY_REQWARDEN_OWNER="$(id -un)" NOTIFY_SOCKET="" PPROF_ENABLE=$PPROF \
  ip netns exec "$NS" "$EVR" -submit "$SUBMIT" >"$WORK/stdout" 2>"$WORK/stderr" &
PID=$!
soak_wait_listening "$SB" "$PID"
sleep 5
IDLE_RSS=$(rss_kib "$PID")
IDLE_USS=$(uss_kib "$PID")
IDLE_THREADS=$(threads_of "$PID")
echo "idle: rss ${IDLE_RSS} KiB (private ${IDLE_USS} KiB), threads $IDLE_THREADS"

ip netns exec "$NS" "$GEN" "$SOAK_ADDR" 6000 "$SECS" "$SOURCES" $RULES >"$WORK/gen.out" &
GPID=$!
START=$(date +%s)
CPU0=$(cpu_ticks "$PID")
printf 't_s\trss_kib\thwm_kib\tthreads\tcpu_ticks\tlogged\tuss_kib\n' >"$WORK/samples.tsv"
while kill -0 "$GPID" 2>/dev/null; do
  kill -0 "$PID" 2>/dev/null || { echo "eventrelay died during the flood" >&2; tail -20 "$(soak_log "$SB")" >&2; exit 1; }
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' $(($(date +%s) - START)) "$(rss_kib "$PID")" "$(hwm_kib "$PID")" \
    "$(threads_of "$PID")" $(($(cpu_ticks "$PID") - CPU0)) "$(soak_logged "$NS")" "$(uss_kib "$PID")" >>"$WORK/samples.tsv"
  sleep 10
done
GPID=""
CPU1=$(cpu_ticks "$PID")
LOGGED=$(soak_logged "$NS")
# One more period so the last flood minute is submitted too.
sleep "$(( ${SUBMIT%m} * 60 + 5 ))" 2>/dev/null || sleep 65
ip netns exec "$NS" curl -s "http://$PPROF/metrics" >"$WORK/metrics.txt" || true
AFTER_RSS=$(rss_kib "$PID")
AFTER_USS=$(uss_kib "$PID")
AFTER_THREADS=$(threads_of "$PID")
kill -TERM "$PID"
STATUS=0
wait "$PID" || STATUS=$?
PID=""

FGW_OK=0
"$FGWCAT" -m EVENTRELAY_LOG "$SB/var/castellan/gw.dir" >"$WORK/records.jsonl" 2>"$WORK/fgwcat.err" || FGW_OK=$?
python3 - "$WORK" "$(soak_log "$SB")" "$SECS" "$IDLE_RSS" "$IDLE_THREADS" "$AFTER_RSS" "$AFTER_THREADS" \
  "$STATUS" "$FGW_OK" "$(( (CPU1 - CPU0) ))" "$(getconf CLK_TCK)" "$LOGGED" "$IDLE_USS" "$AFTER_USS" <<'PY'
import json, sys, datetime, re
work, log, secs = sys.argv[1], sys.argv[2], int(sys.argv[3])
idle_rss, idle_thr, after_rss, after_thr, status, fgw_ok, cpu, hz, logged, idle_uss, after_uss = map(int, sys.argv[4:15])
rows = [l.split("\t") for l in open(f"{work}/samples.tsv").read().splitlines()[1:]]
rows = [list(map(int, r)) for r in rows]
after1 = [r for r in rows if r[0] >= 60]
rss = [r[1] for r in after1] or [0]
uss = [r[6] for r in after1] or [0]
thr = sorted({r[3] for r in rows})
sent = int(open(f"{work}/gen.out").read().split("=")[1])
counters, errors, stamps = [], 0, []
for line in open(log, errors="replace"):
    parts = line.rstrip("\n").split("\t")
    if len(parts) >= 3 and parts[2] == "counters":
        t = datetime.datetime.fromisoformat(parts[0].replace("Z", "+00:00"))
        stamps.append(t.timestamp())
        counters.append(json.loads(parts[3]))
    if "Error while processing nflog" in line:
        errors += 1
gaps = [b - a for a, b in zip(stamps, stamps[1:])]
records = sum(1 for _ in open(f"{work}/records.jsonl"))
incidents = 0
for l in open(f"{work}/records.jsonl"):
    v = json.loads(l)
    incidents += len(v) if isinstance(v, list) else 1
m = {}
for l in open(f"{work}/metrics.txt"):
    if l.startswith("#") or not l.strip(): continue
    k, v = l.rsplit(" ", 1)
    name = k.split("{")[0]
    m[name] = m.get(name, 0) + float(v)
last = counters[-1] if counters else {}
print(f"flood: {secs} s, generator sent {sent} ({sent/secs:.0f}/s), nftables logged {logged} ({logged/secs:.0f}/s)")
print(f"daemon CPU during the flood: {cpu/hz:.1f} s of {secs} s ({100*cpu/hz/secs:.0f}% of one core)")
print(f"idle with 10 rules: rss {idle_rss} KiB, private {idle_uss} KiB; threads {idle_thr}")
print(f"rss after the first minute: min {min(rss)} KiB, max {max(rss)} KiB (growth {max(rss)-min(rss)} KiB); after the flood {after_rss} KiB")
print(f"private after the first minute: min {min(uss)} KiB, max {max(uss)} KiB; after the flood {after_uss} KiB")
print(f"threads during the flood: {thr}; after: {after_thr}")
print(f"counters lines: {len(counters)}; gaps between them: min {min(gaps) if gaps else 0:.1f} s, max {max(gaps) if gaps else 0:.1f} s")
print(f"last counters line: {json.dumps(last)}")
print(f"/metrics: counted {m.get('eventrelay_rule_packets_total',0):.0f}, overruns {m.get('eventrelay_nflog_overruns_total',0):.0f}")
print(f"'Error while processing nflog' lines in the log (sampled): {errors}")
print(f"spool: {records} EVENTRELAY_LOG records, {incidents} incidents, fgwcat status {fgw_ok}")
print(f"daemon exit status after SIGTERM: {status}")
PY
