#!/usr/bin/env bash
# CPU cost of a large output through the command wrapper, as a ratio to env
# in the same run: `cat FILE` run by `env` and by `scoperun --command`, its
# standard output once a pipe (to a reader that is not counted) and once a
# regular file. Counted: user+system CPU of the runner and everything it
# waited for (env's cat is env itself; the wrapper waits for its cat).
# Prints per output the median CPU of each and the median of the per-round
# ratios.
#
#   bench/scoperun_throughput.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
#
# SIZE_MIB (default 256) of random bytes in a file under /dev/shm (memory,
# so the disk is out of the figure); ROUNDS (default 10), the order of env
# and the wrapper swapped every round. The output file is /dev/shm as well.
set -euo pipefail
BUILD=${1:?build dir holding src/scoperun/scoperun}
SIZE=${2:-256}
ROUNDS=${3:-10}
BIN="$(cd "$BUILD" && pwd)/src/scoperun/scoperun"
[ -x "$BIN" ] || { echo "build the scoperun target first" >&2; exit 1; }
WORK=$(mktemp -d /dev/shm/evr-scoperun-tp.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
head -c "$((SIZE * 1024 * 1024))" /dev/urandom > "$WORK/in"
mkdir -p "$WORK/root"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
EVENTRELAY_ROOT="$WORK/root" python3 - "$BIN" "$WORK" "$ROUNDS" <<'PY'
import os, resource, statistics, subprocess, sys
binary, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
src = os.path.join(work, "in")
runners = {"env": ["env", "cat", src], "scoperun": [binary, "--command", "cat", "--", src]}

def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

def once(argv, kind):
    if kind == "pipe":
        reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        before = cpu()
        subprocess.run(argv, stdout=reader.stdin, check=True)
        used = cpu() - before
        reader.stdin.close()
        reader.wait()
        return used
    with open(os.path.join(work, "out"), "wb") as out:
        before = cpu()
        subprocess.run(argv, stdout=out, check=True)
        return cpu() - before

print(f"{rounds} rounds, {os.path.getsize(src) >> 20} MiB through cat; CPU seconds (user+sys), medians")
print(f"{'output':<8} {'env':>8} {'scoperun':>9} {'median round ratio':>19}")
for kind in ("pipe", "file"):
    t = {"env": [], "scoperun": []}
    ratios = []
    for i in range(rounds):
        order = ["env", "scoperun"] if i % 2 == 0 else ["scoperun", "env"]
        got = {name: once(runners[name], kind) for name in order}
        for name in got:
            t[name].append(got[name])
        ratios.append(got["scoperun"] / got["env"])
    print(f"{kind:<8} {statistics.median(t['env']):>8.3f} {statistics.median(t['scoperun']):>9.3f} "
          f"{statistics.median(ratios):>19.3f}")
PY
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)" >&2
