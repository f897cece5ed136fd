#!/bin/bash
# The time a stop (SIGTERM until the process has ended) or a reload (SIGHUP
# until the new image logs "started") takes with direct delivery to a
# correlation service that completes connections and never answers, the
# signal coming while a periodic submission waits for its answer. Runs in a
# network namespace of its own, with a sandbox root; prints one line.
#   unshare -n bench/stop_hanging_service.sh BUILD/src/eventrelay/eventrelay stop|reload
set -e
BIN=$1 MODE=$2
ip link set lo up
python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8443)); s.listen(16); held = []
while True:
    c, _ = s.accept(); held.append(c)' &
PEER=$!
SB=$(mktemp -d)
mkdir -p $SB/etc/castellan $SB/etc/sysconfig/castellan $SB/var/run
printf 'ERROR_REPORTING:\n  enable: false\n' > $SB/etc/sysconfig/castellan/castellan-merged.config
printf 'groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  reqwarden_black:\n    id: 15\n    name: B\n' > $SB/etc/castellan/eventrelay.conf
EVENTRELAY_ROOT=$SB NOTIFY_SOCKET= EVR_CORRELATION_URL=http://127.0.0.1:8443 EVENTRELAY_REQWARDEN_OWNER=root PPROF_ENABLE= $BIN -submit 1s &
D=$!
LOG=$SB/var/log/castellan/castellan-eventrelay/log.rotate
until grep -q "	started" $LOG 2>/dev/null; do sleep 0.05; done
python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"evlog: 198.18.9.1|black|2026-01-02T03:04:05Z", sys.argv[1])' $SB/var/run/castellan-reqwarden-eventrelay.socket
until grep -q "submitting incidents" $LOG; do sleep 0.05; done
sleep 1
python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"evlog: 198.18.9.2|black|2026-01-02T03:04:05Z", sys.argv[1])' $SB/var/run/castellan-reqwarden-eventrelay.socket
t0=$(date +%s.%N)
if [ $MODE = stop ]; then
  kill -TERM $D; wait $D || true
else
  kill -HUP $D
  until [ "$(grep -c '	started' $LOG)" = 2 ]; do sleep 0.05; done
fi
t1=$(date +%s.%N)
echo "$MODE: $(echo "$t1 - $t0" | bc) s; final attempt logged: $(grep -c 'final submission to the correlation service' $LOG)"
kill $D 2>/dev/null || true; wait $D 2>/dev/null || true
kill $PEER; rm -rf $SB
