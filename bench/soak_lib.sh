# Shared pieces of the soak scripts (sourced, not run): a sandbox root with N
# incoming packet rules, a private network namespace whose nftables ruleset
# logs UDP to ports 6000..6000+N-1 into one NFLOG group, the daemon started in
# it, and readers of its resident memory and threads.
# Needs root, nft and ip.

SOAK_GROUP=${SOAK_GROUP:-9}
SOAK_ADDR=10.88.0.1   # non-loopback local address of the namespace (on lo)

# soak_sandbox DIR NRULES [PREFIX=soak] [FIRST_ID=2000]: the daemon's root
# with its rules file (rules PREFIX-0 .. PREFIX-(N-1)).
soak_sandbox() {
  local sb=$1 n=$2 prefix=${3:-soak} id=${4:-2000} i
  mkdir -p "$sb/etc/castellan" "$sb/etc/sysconfig/castellan" "$sb/var/run" "$sb/var/castellan/gw.dir"
  {
    echo "groups:"
    echo "  ipv4: $SOAK_GROUP"
    echo "  ipv6: $SOAK_GROUP"
    echo "rules:"
    for ((i = 0; i < n; i++)); do
      printf '  %s-%d:\n    id: %d\n    severity: 1\n    name: "Soak rule %d"\n' "$prefix" "$i" $((id + i)) "$i"
    done
  } >"$sb/etc/castellan/eventrelay.conf"
  printf 'ERROR_REPORTING:\n  enable: false\n' >"$sb/etc/sysconfig/castellan/castellan-merged.config"
}

# soak_netns NAME NRULES [PROTO=udp] [PREFIX=soak] [VERDICT]: the namespace
# with lo up, SOAK_ADDR and one rule per port 6000+i that logs PROTO to the
# group with the prefix PREFIX-i (then applies VERDICT, e.g. drop).
soak_netns() {
  local ns=$1 n=$2 proto=${3:-udp} prefix=${4:-soak} verdict=${5:-} i rules=""
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip addr add "$SOAK_ADDR/32" dev lo
  for ((i = 0; i < n; i++)); do
    rules+="    $proto dport $((6000 + i)) counter log prefix \"$prefix-$i\" group $SOAK_GROUP $verdict"$'\n'
  done
  ip netns exec "$ns" nft -f - <<NFT
table inet soak {
  chain in {
    type filter hook input priority 0; policy accept;
$rules  }
}
NFT
}

# Packets the ruleset logged so far.
soak_logged() {
  ip netns exec "$1" nft list ruleset | awk '/counter packets/ {for (i=1;i<=NF;i++) if ($i=="packets") s+=$(i+1)} END {print s+0}'
}

# soak_evr BUILD_DIR: sets EVR to the daemon (absolute path), or fails with
# what to build.
soak_evr() {
  EVR=$(realpath "$1")/src/eventrelay/eventrelay
  [ -x "$EVR" ] || { echo "build eventrelay first" >&2; return 1; }
}

# soak_bins BUILD_DIR: sets EVR, FGWCAT and GEN to the programs the soak
# scripts run, or fails with what to build.
soak_bins() {
  soak_evr "$1" || return 1
  FGWCAT=$1/src/fgw/fgwcat
  GEN=$(find "$1" -name nflog_flood_gen -type f | head -1)
  [ -x "$FGWCAT" ] && [ -x "$GEN" ] || { echo "build fgwcat nflog_flood_gen first" >&2; return 1; }
}

soak_log() { echo "$1/var/log/castellan/castellan-eventrelay/log.rotate"; }

# soak_wait_listening SANDBOX PID: until the NFLOG listener is up.
soak_wait_listening() {
  local log; log=$(soak_log "$1")
  for _ in $(seq 200); do
    grep -q "nflog listening" "$log" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { echo "eventrelay ended early" >&2; cat "$log" >&2 2>/dev/null; return 1; }
    sleep 0.05
  done
  echo "eventrelay did not start listening" >&2
  return 1
}

# soak_start_daemon WORK NS [VAR=VALUE...]: the daemon on the sandbox
# WORK/root inside namespace NS, its output in WORK/stdout and WORK/stderr;
# the blocked-request socket goes to the running user, no service manager,
# no profiling endpoint, no error reporting (VAR=VALUE adds to or overrides
# that environment). Sets PID and returns once the daemon listens.
soak_start_daemon() {
  local work=$1 ns=$2
  shift 2
  env EVENTRELAY_ROOT="$work/root" EVENTRELAY_REQWARDEN_OWNER="$(id -un)" NOTIFY_SOCKET="" PPROF_ENABLE="" \
    EVR_SENTRY_DSN="" "$@" ip netns exec "$ns" "$EVR" >"$work/stdout" 2>"$work/stderr" &
  PID=$!
  soak_wait_listening "$work/root" "$PID"
}

# soak_cleanup: the EXIT trap of a script that set WORK, NS and PID: stops
# the daemon, removes the namespace and the work directory.
soak_cleanup() {
  [ -n "${PID:-}" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Private memory (pages no other process maps) and proportional set size.
uss_kib() { awk '/^Private_(Clean|Dirty):/ {s+=$2} END {print s+0}' "/proc/$1/smaps_rollup"; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
