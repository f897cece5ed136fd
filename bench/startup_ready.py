#!/usr/bin/env python3
"""Start-up time of the daemon to READY=1.

Starts EVENTRELAY RUNS times inside the network namespace NS with SANDBOX as
its root, receives its
notifications on a datagram socket given as NOTIFY_SOCKET, and measures the
time from the spawn to the arrival of "READY=1". Each run is stopped with
SIGTERM and waited for before the next. Prints each time and the median.

The harness enters NS itself, once, so the daemon is spawned directly (a
preexec hook would make Python fork its whole interpreter instead, which adds
about 11 ms to every measured start here).
  startup_ready.py EVENTRELAY SANDBOX NS [RUNS=21]
"""
import ctypes, os, pwd, signal, socket, statistics, subprocess, sys, tempfile, time

CLONE_NEWNET = 0x40000000


def main():
    evr, sandbox, ns = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 21
    libc = ctypes.CDLL("libc.so.6", use_errno=True)

    fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        sys.exit(f"setns {ns}: {os.strerror(ctypes.get_errno())}")
    os.close(fd)

    sock_dir = tempfile.mkdtemp(prefix="evr-notify-")
    path = os.path.join(sock_dir, "notify")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    env = dict(os.environ, EVENTRELAY_ROOT=sandbox, EVENTRELAY_REQWARDEN_OWNER=pwd.getpwuid(os.geteuid()).pw_name, NOTIFY_SOCKET=path)
    times = []
    for i in range(runs):
        t0 = time.perf_counter()
        p = subprocess.Popen([evr], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.settimeout(10)
        ready = None
        try:
            while ready is None:
                msg = s.recv(4096)
                if b"READY=1" in msg.split(b"\n"):
                    ready = time.perf_counter() - t0
        except socket.timeout:
            print(f"run {i}: no READY=1 within 10 s", file=sys.stderr)
            p.kill()
            sys.exit(1)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=30)
        s.settimeout(0.2)
        try:
            while True:
                s.recv(4096)  # STOPPING=1 and anything else of this run
        except socket.timeout:
            pass
        times.append(ready * 1000)
        print(f"run {i}: {times[-1]:.1f} ms")
    print(f"READY=1 after spawn: median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms over {runs} runs")


main()
