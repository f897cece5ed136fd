#!/usr/bin/env bash
# Attack-time cost of counting: the whole daemon against a bare NFLOG receive
# loop, scenario by scenario, each pair measured in the same run.
#
#   bench/nflog_attack.sh BUILD_DIR [SECONDS=8] [SCENARIO ...]
#   SCENARIO = RULES:SOURCES:RATE   (RATE in packets/s, or "max" for flat out)
#   default: 1:1000:100000 1:1000:max 10:400000:100000 10:400000:max
#
# Each scenario gets a private network namespace per receiver whose nftables
# ruleset logs (and drops) TCP to ports 6000..6000+RULES-1 into NFLOG group 5,
# one rule per port with the prefix "atk-<i>"; the raw-socket generator sends
# bare TCP SYNs from SOURCES addresses of 100.64.0.0/10, spread over the ports.
#   bare - bench's nflog_flood_recv: same socket settings, a loop that only
#          walks the received netlink messages
#   evr  - eventrelay with RULES incoming rules (sandbox root, file gateway)
# Printed per receiver: packets logged by nftables, CPU of the whole process
# (all its threads, from /proc/PID/task/*/schedstat) per logged packet over
# the flood window, the share of logged packets it received (bare) or counted
# into the rule tables (evr, from its "counters" log line), queue-full drops,
# kernel overruns (ENOBUFS) and its CPU over 2 idle seconds before the flood.
# Then the ratio evr/bare per scenario. REPEAT=N runs every scenario N times.
# Needs root, nft, ip; BUILD_DIR with eventrelay, nflog_flood_recv and
# nflog_flood_gen.
set -euo pipefail
cd "$(dirname "$0")/.."
SOAK_GROUP=5
. bench/soak_lib.sh
BUILD=${1:?build dir}
SECS=${2:-8}
shift $(($# >= 2 ? 2 : 1))
SCENARIOS=("$@")
[ "${#SCENARIOS[@]}" -gt 0 ] || SCENARIOS=(1:1000:100000 1:1000:max 10:400000:100000 10:400000:max)
REPEAT=${REPEAT:-1}
soak_bins "$BUILD"
RECV=$(find "$BUILD" -name nflog_flood_recv -type f | head -1)
[ -x "$RECV" ] || { echo "build nflog_flood_recv first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/evr-attack.XXXXXX)
NS="" PID=""
cleanup() {
  [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null || true
  [ -n "$NS" ] && ip netns del "$NS" 2>/dev/null || true
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi
}
trap cleanup EXIT

# CPU nanoseconds of every thread of a process so far.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# User and system CPU of a process so far, in clock ticks: "user sys".
cpu_ticks_us() { awk '{print $14, $15}' /proc/"$1"/stat; }

# The value of key=value (or "key":value in a JSON line) in the text given.
field() { sed -n "s/.*\"\\{0,1\\}$1\"\\{0,1\\}[=:] *\\([0-9][0-9]*\\).*/\\1/p" <<<"$2" | tail -1; }

# run_one MODE RULES SOURCES RATE: prints one result line.
run_one() {
  local mode=$1 rules=$2 sources=$3 rate=$4 gen_rate sb log idle0 idle1 c0 c1 u0 s0 u1 s1 out counted=0 qfull=0 over=0 lg
  gen_rate=$([ "$rate" = max ] && echo 0 || echo "$rate")
  NS=evr-atk-$$-$mode
  soak_netns "$NS" "$rules" tcp atk drop
  if [ "$mode" = bare ]; then
    ip netns exec "$NS" "$RECV" bare $SOAK_GROUP $((SECS + 7)) >"$WORK/bare.out" 2>"$WORK/bare.err" &
    PID=$!
    sleep 1
  else
    sb=$WORK/root-$rules
    rm -rf "$sb"
    soak_sandbox "$sb" "$rules" atk 3000
    log=$(soak_log "$sb")
    EVENTRELAY_ROOT=$sb EVENTRELAY_REQWARDEN_OWNER="$(id -un)" NOTIFY_SOCKET="" \
      ip netns exec "$NS" "$EVR" -submit 2s >"$WORK/evr.stdout" 2>"$WORK/evr.stderr" &
    PID=$!
    soak_wait_listening "$sb" "$PID"
  fi
  idle0=$(cpu_ns "$PID"); sleep 2; idle1=$(cpu_ns "$PID")
  c0=$(cpu_ns "$PID"); read -r u0 s0 < <(cpu_ticks_us "$PID")
  ip netns exec "$NS" "$GEN" "$SOAK_ADDR" 6000 "$SECS" "$sources" "$rules" tcp "$gen_rate" >"$WORK/gen.out"
  sleep 1.5  # the kernel flushes a partial batch after at most 1 s
  c1=$(cpu_ns "$PID"); read -r u1 s1 < <(cpu_ticks_us "$PID")
  lg=$(soak_logged "$NS")
  if [ "$mode" = bare ]; then
    wait "$PID" || true
    out=$(cat "$WORK/bare.out")
    counted=$(field delivered "$out"); over=$(field overruns "$out")
  else
    # The next "counters" line (one per submission) is written after the flush.
    local n0; n0=$(grep -c $'\tcounters\t' "$log" || true)
    for _ in $(seq 60); do
      [ "$(grep -c $'\tcounters\t' "$log" || true)" -gt "$n0" ] && break
      sleep 0.1
    done
    out=$(grep $'\tcounters\t' "$log" | tail -1)
    counted=$(field packets_counted "$out"); [ -n "$counted" ] || counted=$(field packets_queued "$out")
    qfull=$(field queue_full_drops "$out"); [ -n "$qfull" ] || qfull=0
    over=$(field kernel_overruns "$out")
    kill -TERM "$PID"; wait "$PID" || true
  fi
  PID=""
  ip netns del "$NS"; NS=""
  awk -v m="$mode" -v r="$rules" -v s="$sources" -v rt="$rate" -v sent="$(sed 's/sent=//' "$WORK/gen.out")" \
      -v lg="$lg" -v cn="${counted:-0}" -v qf="${qfull:-0}" -v ov="${over:-0}" -v cpu=$((c1 - c0)) \
      -v idle=$((idle1 - idle0)) -v secs="$SECS" -v hz="$(getconf CLK_TCK)" -v ut=$((u1 - u0)) -v st=$((s1 - s0)) 'BEGIN {
    printf "%-4s rules=%-2s sources=%-6s rate=%-6s sent=%-8s logged=%-8s counted=%-8s share=%.3f%% queue_full=%-6s overruns=%-3s cpu_ms=%-7.1f user/sys=%.0f%%/%.0f%% ns_per_pkt=%-6.0f idle_cpu_ms=%.1f\n",
      m, r, s, rt, sent, lg, cn, lg ? 100 * cn / lg : 0, qf, ov, cpu / 1e6, ut + st ? 100 * ut / (ut + st) : 0,
      ut + st ? 100 * st / (ut + st) : 0, lg ? cpu / lg : 0, idle / 1e6 }'
}

echo "# $(date -u +%FT%TZ) ${SECS}s TCP SYN floods, nflog group $SOAK_GROUP, $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg)"
: >"$WORK/ratios"
for ((rep = 1; rep <= REPEAT; rep++)); do
  for sc in "${SCENARIOS[@]}"; do
    IFS=: read -r rules sources rate <<<"$sc"
    b=$(run_one bare "$rules" "$sources" "$rate"); echo "$b"
    e=$(run_one evr "$rules" "$sources" "$rate"); echo "$e"
    awk -v b="$b" -v e="$e" -v sc="$sc" 'function f(s, k,   a) { match(s, k "=[0-9.]+"); return substr(s, RSTART + length(k) + 1, RLENGTH - length(k) - 1) }
      BEGIN { nb = f(b, "ns_per_pkt"); ne = f(e, "ns_per_pkt"); sb = f(b, "share"); se = f(e, "share");
              printf "  => %s: cpu ratio evr/bare %.2fx, counted %.3f%% vs received %.3f%% (diff %+.3f pp), overruns evr %s bare %s\n",
                     sc, nb ? ne / nb : 0, se, sb, se - sb, f(e, "overruns"), f(b, "overruns")
              printf "%s %.4f %.4f\n", sc, nb ? ne / nb : 0, se - sb >> "'"$WORK/ratios"'" }' | head -1
  done
done
if [ "$REPEAT" -gt 1 ]; then
  echo "# median over $REPEAT runs: cpu ratio evr/bare, counted minus received"
  python3 - "$WORK/ratios" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    sc, ratio, diff = line.split()
    rows.setdefault(sc, []).append((float(ratio), float(diff)))
for sc, v in rows.items():
    rs = sorted(r for r, _ in v)
    print(f"  {sc}: {statistics.median(rs):.2f}x (runs {' '.join(f'{r:.2f}' for r in rs)}), "
          f"{statistics.median(d for _, d in v):+.3f} pp")
PY
fi
