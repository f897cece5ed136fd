#!/usr/bin/env bash
# Kernel flood through an NFLOG rule, consumed in turn by:
#   evr   - the daemon's listener, routing and a drained rule queue
#   bare  - a receive loop with the same socket settings that discards messages
#   ulogd - ulogd2 with its NFLOG input and a plain-text output into a tmpfs file
# Each runs in a private network namespace of its own with the same nftables
# rule and the same generator (UDP to a non-loopback address on lo inside the namespace).
# Needs root, nft, ip, ulogd (Debian ulogd2). Usage:
#   bench/nflog_flood.sh BUILD_DIR [SECONDS]
set -euo pipefail
BUILD=${1:?build dir with nflog_flood_recv and nflog_flood_gen}
SECS=${2:-5}
GROUP=9
RECV=$(find "$BUILD" -name nflog_flood_recv -type f | head -1)
GEN=$(find "$BUILD" -name nflog_flood_gen -type f | head -1)
[ -x "$RECV" ] && [ -x "$GEN" ] || { echo "build nflog_flood_recv and nflog_flood_gen first" >&2; exit 1; }
WORK=$(mktemp -d /tmp/evr-flood.XXXXXX)
NS=""
cleanup() { [ -n "$NS" ] && ip netns del "$NS" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

setup_ns() {
  NS="evr-flood-$$-$1"
  ip netns add "$NS"
  ip netns exec "$NS" ip link set lo up
  # a non-loopback local address: incoming packets from 127/8 are dropped by design
  ip netns exec "$NS" ip addr add 10.88.0.1/32 dev lo
  ip netns exec "$NS" nft -f - <<NFT
table inet flood {
  chain in {
    type filter hook input priority 0; policy accept;
    udp dport 6000 counter log prefix "flood" group $GROUP
  }
}
NFT
}

logged() { ip netns exec "$NS" nft list ruleset | awk '/counter packets/ {for (i=1;i<=NF;i++) if ($i=="packets") print $(i+1)}'; }
# Drops column of the netfilter netlink sockets (protocol 12) in the namespace.
nl_drops() { ip netns exec "$NS" awk 'NR>1 && $2==12 {d+=$9} END {print d+0}' /proc/net/netlink; }

run_one() {
  local mode=$1 pid
  setup_ns "$mode"
  case $mode in
    evr|bare) ip netns exec "$NS" "$RECV" "$mode" $GROUP $((SECS + 3)) >"$WORK/$mode.out" 2>"$WORK/$mode.err" & pid=$! ;;
    ulogd)
      cat >"$WORK/ulogd.conf" <<CONF
[global]
logfile="$WORK/ulogd.log"
loglevel=3
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_inppkt_NFLOG.so"
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_raw2packet_BASE.so"
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_filter_IFINDEX.so"
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_filter_IP2STR.so"
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_filter_PRINTPKT.so"
plugin="/usr/lib/x86_64-linux-gnu/ulogd/ulogd_output_LOGEMU.so"
stack=log1:NFLOG,base1:BASE,ifi1:IFINDEX,ip2str1:IP2STR,print1:PRINTPKT,emu1:LOGEMU
[log1]
group=$GROUP
copy_range=100
netlink_qthreshold=100
netlink_qtimeout=100
netlink_socket_buffer_size=4194304
netlink_socket_buffer_maxsize=4194304
[emu1]
file="$WORK/ulogd.out"
sync=0
CONF
      ip netns exec "$NS" ulogd -v -c "$WORK/ulogd.conf" >"$WORK/ulogd.err" 2>&1 & pid=$! ;;
  esac
  sleep 1
  local sent
  sent=$(ip netns exec "$NS" "$GEN" 10.88.0.1 6000 "$SECS" | sed 's/sent=//')
  sleep 2  # last kernel batch flushes after at most 1 s
  local drops lg delivered overruns cpu queue_full=0
  drops=$(nl_drops); lg=$(logged)
  if [ "$mode" = ulogd ]; then
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / hz}' /proc/$pid/stat)
    kill "$pid"; wait "$pid" 2>/dev/null || true
    delivered=$(wc -l <"$WORK/ulogd.out")
    overruns=$(grep -ci "losing" "$WORK/ulogd.log" || true)
  else
    wait "$pid"
    delivered=$(sed -n 's/.*delivered=\([0-9]*\).*/\1/p' "$WORK/$mode.out")
    overruns=$(sed -n 's/.*overruns=\([0-9]*\).*/\1/p' "$WORK/$mode.out")
    cpu=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' "$WORK/$mode.out")
    queue_full=$(sed -n 's/.*queue_full=\([0-9]*\).*/\1/p' "$WORK/$mode.out")
  fi
  printf "%-6s sent=%-9s logged=%-9s delivered=%-9s queue_full=%-7s netlink_skb_drops=%-5s overruns=%-4s cpu_s=%-7s ns_cpu_per_pkt=%s\n" \
    "$mode" "$sent" "$lg" "$delivered" "$queue_full" "$drops" "$overruns" "$cpu" \
    "$(awk -v c="$cpu" -v d="$delivered" -v q="$queue_full" 'BEGIN {printf "%.0f", (d + q) ? c * 1e9 / (d + q) : 0}')"
  ip netns del "$NS"; NS=""
}

echo "# ${SECS}s UDP flood on lo inside a private namespace, nflog group $GROUP, $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg)"
for mode in bare evr ulogd; do run_one "$mode"; done
