#!/usr/bin/env python3
"""A simulated fleet delivering into one cluster, measured.

Run by bench/fleet_bench.sh inside a private network namespace of its own
(everything on its loopback). N eventrelay daemons, each with its own
EVENTRELAY_ROOT (rules, socket, outbox, machine ID), NFLOG group and UTS
namespace (host name hNNN.bench), deliver into a cluster of three nats-server
processes with JetStream (stream EVENTRELAY, 3 replicas, created by the first
daemon). Every daemon is fed blocked-request datagrams, so that it submits one
incident list per submit period (1s, published at its own phase of the
second).

Phases and figures:
  steady   messages/s stored by the stream (from the servers' monitoring
           page), the acknowledgement latency of a probe publishing through
           the same cluster (raw NATS protocol, one JetStream publish each
           100 ms, reply = the stream's acknowledgement), CPU and memory of
           each daemon (from /proc) and of the servers;
  outage   all three servers stopped (SIGTERM) for OUTAGE seconds while the
           daemons go on submitting into their outboxes; then started again:
           the time from the servers listening until every outbox is empty,
           and the payloads drained per second;
  check    messages in the stream, against the daemons' own acknowledgement
           counts (metrics textfiles), and message IDs stored twice (none may be).
"""
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

N = int(sys.argv[1])
EVENTRELAY = sys.argv[2]
OUT = sys.argv[3]
STEADY = float(os.environ.get("STEADY", "30"))
OUTAGE = float(os.environ.get("OUTAGE", "30"))
CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

servers = []  # (name, client port, http port, process)


def start_server(i, port, http, cport, cports):
    d = f"{OUT}/nats{i}"
    os.makedirs(d, exist_ok=True)
    routes = "\n".join(f"    nats-route://127.0.0.1:{p}" for p in cports)
    with open(f"{d}/server.conf", "w") as f:
        f.write(f"""server_name: n{i}
listen: 127.0.0.1:{port}
http: 127.0.0.1:{http}
max_connections: 100000
jetstream {{ store_dir: "{d}/store" }}
cluster {{
  name: bench
  listen: 127.0.0.1:{cport}
  routes [
{routes}
  ]
}}
""")
    return subprocess.Popen(["nats-server", "-c", f"{d}/server.conf", "-l", f"{d}/server.log"])


def varz(http, what="varz"):
    with urllib.request.urlopen(f"http://127.0.0.1:{http}/{what}", timeout=2) as r:
        return json.loads(r.read())


def wait_listening(port, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stream_messages():
    for _, _, http, _ in servers:
        try:
            j = varz(http, "jsz?streams=true")
            for acc in j.get("account_details", []):
                for st in acc.get("stream_detail", []):
                    if st["name"] == "EVENTRELAY":
                        return st["state"]["messages"]
        except Exception:
            continue
    return None


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def outbox_files(root):
    d = f"{root}/var/spool/eventrelay/nats-outbox"
    try:
        return sum(1 for n in os.listdir(d) if n.endswith(".msg"))
    except FileNotFoundError:
        return 0


def outbox_names(root):
    d = f"{root}/var/spool/eventrelay/nats-outbox"
    try:
        return {n for n in os.listdir(d) if n.endswith(".msg")}
    except FileNotFoundError:
        return set()


def acked(root):
    try:
        with open(f"{root}/metrics/eventrelay.prom") as f:
            for line in f:
                if line.startswith("eventrelay_nats_acknowledged_total "):
                    return float(line.split()[1])
    except FileNotFoundError:
        pass
    return 0.0


class Probe(threading.Thread):
    """JetStream publishes with their acknowledgements over the raw protocol."""

    def __init__(self, ports):
        super().__init__(daemon=True)
        self.ports, self.lat, self.errors, self.stop, self.on = ports, [], 0, False, True
        self.first_ok = None

    def connect(self):
        port = random.choice(self.ports)
        s = socket.create_connection(("127.0.0.1", port), 2)
        s.settimeout(5)
        f = s.makefile("rb")
        f.readline()  # INFO
        s.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,"name":"probe"}\r\n'
                  b"SUB _INBOX.probe 1\r\nPING\r\n")
        while f.readline().strip() != b"PONG":
            pass
        return s, f

    def run(self):
        s = f = None
        n = 0
        while not self.stop:
            time.sleep(0.1)
            if not self.on:
                continue
            try:
                if s is None:
                    s, f = self.connect()
                n += 1
                body = b'{"probe":%d}' % n
                t0 = time.perf_counter()
                s.sendall(b"PUB eventrelay.probe.bench _INBOX.probe %d\r\n%s\r\n" % (len(body), body))
                while True:
                    line = f.readline()
                    if not line:
                        raise OSError("closed")
                    if line.startswith(b"MSG"):
                        ack = f.read(int(line.split()[-1]) + 2)
                        break
                    if line.startswith(b"PING"):
                        s.sendall(b"PONG\r\n")
                if b'"error"' in ack:
                    self.errors += 1
                else:
                    self.lat.append((time.perf_counter() - t0) * 1000)
                    if self.first_ok is None:
                        self.first_ok = time.time()
            except (OSError, ValueError):
                self.errors += 1
                s = f = None


def main():
    ports = [14221, 14222, 14223]
    https = [18221, 18222, 18223]
    cports = [16221, 16222, 16223]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for i in range(3):
        servers.append((f"n{i}", ports[i], https[i], start_server(i, ports[i], https[i], cports[i], cports)))
    for _, p, _, _ in servers:
        assert wait_listening(p), "nats-server did not start"
    url = ",".join(f"nats://127.0.0.1:{p}" for p in ports)

    daemons = []
    t_start = time.time()
    for i in range(N):
        root = f"{OUT}/h{i:03d}"
        os.makedirs(f"{root}/etc/castellan", exist_ok=True)
        os.makedirs(f"{root}/var/run", exist_ok=True)
        os.makedirs(f"{root}/metrics", exist_ok=True)
        with open(f"{root}/etc/castellan/eventrelay.conf", "w") as f:
            f.write(f"groups:\n  ipv4: {100 + i}\n  ipv6: {100 + i}\nrules:\n"
                    "  reqwarden_black:\n    id: 1004\n    name: Blocked web request\n")
        with open(f"{root}/etc/machine-id", "w") as f:
            f.write("%032x\n" % random.getrandbits(128))
        env = dict(os.environ, EVENTRELAY_ROOT=root, EVENTRELAY_REQWARDEN_OWNER="root", PPROF_ENABLE="",
                   EVENTRELAY_NATS_URL=url, EVENTRELAY_NATS_REPLICAS="3", EVENTRELAY_NATS_SPREAD="1s",
                   EVENTRELAY_METRICS_TEXTFILE_DIR=f"{root}/metrics")
        p = subprocess.Popen(["unshare", "--uts", "sh", "-c", f'hostname h{i:03d}.bench && exec "$0" -submit 1s',
                              EVENTRELAY], env=env, stdout=subprocess.DEVNULL, stderr=open(f"{root}/stderr", "w"))
        daemons.append((root, p))
    sockets = [f"{r}/var/run/castellan-reqwarden-eventrelay.socket" for r, _ in daemons]
    end = time.time() + 120
    while time.time() < end and not all(os.path.exists(s) for s in sockets):
        time.sleep(0.2)
    ready = sum(os.path.exists(s) for s in sockets)
    print(f"daemons: {ready} of {N} ready in {time.time() - t_start:.1f}s")

    # Load: each daemon gets five blocked requests a second from a few sources.
    stop_load = threading.Event()

    def load():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        k = 0
        while not stop_load.is_set():
            for path in sockets:
                try:
                    s.sendto(b"evlog: 198.18.%d.%d|black|2026-01-02T03:04:05Z" % (k % 4, k % 200 + 1), path)
                except OSError:
                    pass
            k += 1
            stop_load.wait(0.2)

    threading.Thread(target=load, daemon=True).start()
    probe = Probe(ports)
    probe.start()
    time.sleep(10)  # stream created, every daemon through its first periods

    pids = [p.pid for _, p in daemons]
    m0, t0 = stream_messages(), time.time()
    cpu0 = {pid: proc_cpu(pid) for pid in pids}
    scpu0 = {s[3].pid: proc_cpu(s[3].pid) for s in servers}
    probe.lat.clear()
    time.sleep(STEADY)
    m1, t1 = stream_messages(), time.time()
    cpu = [(proc_cpu(pid) - cpu0[pid]) / (t1 - t0) * 100 for pid in pids]
    scpu = [(proc_cpu(pid) - scpu0[pid]) / (t1 - t0) * 100 for pid in scpu0]
    rss = [proc_rss_kib(pid) for pid in pids]
    srss = [proc_rss_kib(s[3].pid) for s in servers]
    lat = sorted(probe.lat)
    conns = []
    for _, _, http, _ in servers:
        try:
            conns.append(varz(http)["connections"])
        except Exception:
            conns.append(-1)
    print(f"steady: {STEADY:.0f}s, stream +{m1 - m0} messages = {(m1 - m0) / (t1 - t0):.1f}/s "
          f"(probe included, {10:.0f}/s)")
    if lat:
        print(f"  ack latency (probe, {len(lat)} publishes): median {statistics.median(lat):.2f} ms, "
              f"p99 {lat[int(len(lat) * 0.99) - 1]:.2f} ms, max {lat[-1]:.2f} ms; probe errors {probe.errors}")
    print(f"  daemon CPU: mean {statistics.mean(cpu):.2f}% of a core, max {max(cpu):.2f}%; "
          f"RSS mean {statistics.mean(rss) / 1024:.1f} MiB, max {max(rss) / 1024:.1f} MiB")
    print(f"  servers CPU: {', '.join(f'{c:.1f}%' for c in scpu)}; RSS "
          f"{', '.join(f'{r / 1024:.0f} MiB' for r in srss)}; client connections {conns}")

    # Outage: all three servers away.
    probe.on = False
    time.sleep(0.3)
    probe.first_ok = None
    for _, _, _, sp in servers:
        sp.terminate()
    for _, _, _, sp in servers:
        try:
            sp.wait(30)
        except subprocess.TimeoutExpired:
            sp.kill()
            sp.wait()
    print("  servers stopped", flush=True)
    time.sleep(OUTAGE)
    waiting = sum(outbox_files(r) for r, _ in daemons)
    stored_before = m1
    for i in range(3):
        name, p, h, _ = servers[i]
        servers[i] = (name, p, h, start_server(i, p, h, cports[i], cports))
    for _, p, _, _ in servers:
        assert wait_listening(p)
    t_up = time.time()
    probe.lat.clear()
    probe.on = True
    # The backlog: every payload in an outbox when the servers are back. The
    # daemons go on submitting meanwhile; those newer payloads are not part of it.
    backlog = {r: outbox_names(r) for r, _ in daemons}
    peak = sum(len(b) for b in backlog.values())
    while time.time() - t_up < 600:
        left = sum(len(backlog[r] & outbox_names(r)) for r, _ in daemons)
        if left == 0:
            break
        if os.environ.get("VERBOSE"):
            print(f"  {time.time() - t_up:.1f}s: {left} payloads waiting", flush=True)
        time.sleep(0.25)
    t_drained = time.time()
    answering = probe.first_ok - t_up if probe.first_ok else float("nan")
    print(f"outage: {OUTAGE:.0f}s with every server away, {peak} payloads waiting in {N} outboxes when they were "
          f"back; all of them acknowledged (files removed) {t_drained - t_up:.1f}s after the servers listened again "
          f"({peak / max(t_drained - t_up, 1e-3):.0f} payloads/s, the cluster's recovery and the daemons' retry "
          f"pauses included); the cluster acknowledged the probe's first publish after {answering:.1f}s")

    # The end: load off, daemons stopped, the stream against the daemons' counts.
    stop_load.set()
    probe.stop = True
    time.sleep(2)
    for _, p in daemons:
        p.send_signal(signal.SIGTERM)
    for _, p in daemons:
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
    total_acked = sum(acked(r) for r, _ in daemons)
    time.sleep(1)
    stored = stream_messages()
    print(f"check: daemons acknowledged {total_acked:.0f} payloads (resends and duplicates included); "
          f"stream holds {stored} messages (probe included); outboxes left {sum(outbox_files(r) for r, _ in daemons)}")
    fleetcat = os.environ.get("FLEETCAT")
    if fleetcat:
        r = subprocess.run([fleetcat, "-server", ",".join(f"nats://127.0.0.1:{p}" for p in ports), "-subject",
                            "eventrelay.eventrelay_log.>"], capture_output=True, text=True, timeout=600)
        ids, hosts = [], set()
        for line in r.stdout.splitlines():
            parts = line.split("\t")
            if len(parts) >= 3:
                ids.append(parts[2])
                hosts.add(parts[1])
        print(f"  fleetcat: {len(ids)} incident messages from {len(hosts)} host subjects, "
              f"{len(ids) - len(set(ids))} message IDs stored twice")
    for _, _, _, sp in servers:
        sp.terminate()
        sp.wait()


if __name__ == "__main__":
    main()
