#!/usr/bin/python3
"""Web pages through the daemon, measured side by side with a baseline.

Two simulated units, each with a host simulator that answers at once. In
one the daemon serves FastCGI on 127.0.0.1:7000; in the other the baseline
(bench/web_baseline, built with the project) does the same serial round trip
by the simplest means: accept, write the call, read the reply, answer. The
same FastCGI client asks both for /brambleworks/tmcode, one request after
the other, in interleaved blocks so drift in the machine's load hits both
alike. Reported: requests per second, median and 99th-percentile latency,
and the ratios daemon / baseline. Then the same through lighttpd in front
of each, with keep-alive HTTP clients, as a browser sees it.

Then the daemon's CPU time: idle, and while one request waits on a host
that does not answer with two more connections queued behind it.

Needs root (namespaces) and a build:
    sudo /usr/bin/python3 bench/web_bench.py [--requests N] [--build DIR]
scripts/bench runs these pieces with every other figure in one table.
"""

from __future__ import annotations

import argparse
import contextlib
import http.client
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "functional"))

from framework import fastcgi  # noqa: E402
from framework import harness  # noqa: E402
from framework import sandbox  # noqa: E402
from framework import webserver  # noqa: E402
from framework.hostsim import calls  # noqa: E402

URI = "/brambleworks/tmcode"
TIMECODE_BODY_SIZE = 11
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


# ---------------------------------------------------------------- FastCGI straight to the socket

def fastcgi_sockets(unit, n: int) -> list[socket.socket]:
    """n unconnected sockets made in the unit's network namespace at once, so
    entering the namespace is not part of any request's time."""
    return sandbox.in_netns(unit.pid, lambda: [socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                                              for _ in range(n)])


def sequential(unit, n: int, uri: str = URI) -> tuple[list[float], float]:
    """n requests one after the other, a new connection each as lighttpd
    makes them: each one's latency, and the wall time."""
    params = fastcgi.request_params(uri)
    socks = fastcgi_sockets(unit, n)
    times = []
    start = time.perf_counter()
    for sock in socks:
        t0 = time.perf_counter()
        sock.settimeout(5)
        sock.connect(("127.0.0.1", webserver.FASTCGI_PORT))
        r = fastcgi.fetch(sock, params, timeout=5)
        times.append(time.perf_counter() - t0)
        if uri == URI and len(r.body) != TIMECODE_BODY_SIZE:
            raise SystemExit(f"unexpected page {r.stdout!r}")
    return times, time.perf_counter() - start


# ---------------------------------------------------------------- through lighttpd, keep-alive

class KeepAliveWebServer(webserver.WebServer):
    """lighttpd as the functional tests run it, but keeping connections
    open between requests the way it does for a browser."""

    def _config_text(self) -> str:
        return super()._config_text().replace(
            "server.max-keep-alive-requests = 0", "server.max-keep-alive-requests = 1000")


class UnitConnection(http.client.HTTPConnection):
    """A keep-alive HTTP connection whose socket lives in a unit's network
    namespace; it counts how often it had to connect."""

    def __init__(self, unit, port: int = 80, timeout: float = 10):
        super().__init__("127.0.0.1", port, timeout=timeout)
        self.unit, self.connects = unit, 0

    def connect(self) -> None:
        self.sock = sandbox.in_netns(
            self.unit.pid, lambda: socket.create_connection((self.host, self.port), self.timeout))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connects += 1


def keepalive_clients(unit, clients: int, per_client: int, uri: str = URI) -> tuple[list[float], float, int]:
    """`clients` keep-alive connections through lighttpd at once, each making
    per_client requests one after the other: every latency, the wall time
    and how many connections were made in all."""
    conns = [UnitConnection(unit) for _ in range(clients)]
    for c in conns:
        c.connect()
    times: list[float] = []
    failures: list[str] = []
    lock = threading.Lock()
    go = threading.Event()

    def client(conn: UnitConnection) -> None:
        mine = []
        go.wait(10)
        try:
            for _ in range(per_client):
                t0 = time.perf_counter()
                conn.request("GET", uri)
                r = conn.getresponse()
                body = r.read()
                mine.append(time.perf_counter() - t0)
                if r.status != 200 or (uri == URI and len(body) != TIMECODE_BODY_SIZE):
                    raise RuntimeError(f"{r.status} {body!r}")
        except Exception as e:   # reported below; the other clients go on
            with lock:
                failures.append(repr(e))
        with lock:
            times.extend(mine)

    threads = [threading.Thread(target=client, args=(c,)) for c in conns]
    for t in threads:
        t.start()
    start = time.perf_counter()
    go.set()
    for t in threads:
        t.join(120)
    wall = time.perf_counter() - start
    for c in conns:
        c.close()
    if failures:
        raise SystemExit(f"keep-alive client failed: {failures[0]}")
    return times, wall, sum(c.connects for c in conns)


# ---------------------------------------------------------------- CPU

def cpu_ticks(pid: int) -> int:
    """utime + stime of the whole process, every thread, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid: int) -> float:
    return cpu_ticks(pid) / TICKS_PER_SECOND


def run_seconds(pid: int) -> float:
    """Time on a CPU of every live thread of the process, from the
    scheduler's nanosecond counters: finer than clock ticks."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass   # a thread that ended meanwhile
    return total / 1e9


def cpu_over(pid: int, seconds: float) -> float:
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - before


class CpuWindow:
    """CPU used by some processes over one stretch of time, both as clock
    ticks (utime + stime) and as scheduler run time."""

    def __init__(self, pids: list[int]):
        self.pids = pids
        self.ticks0 = {p: cpu_ticks(p) for p in pids}
        self.run0 = {p: run_seconds(p) for p in pids}
        self.t0 = time.monotonic()

    def close(self) -> dict[int, dict]:
        wall = time.monotonic() - self.t0
        return {p: {"wall": wall, "ticks": cpu_ticks(p) - self.ticks0[p],
                    "tick_seconds": (cpu_ticks(p) - self.ticks0[p]) / TICKS_PER_SECOND,
                    "run_seconds": run_seconds(p) - self.run0[p]} for p in self.pids}


def measure_cpu(pids: list[int], seconds: float) -> dict[int, dict]:
    w = CpuWindow(pids)
    time.sleep(seconds)
    return w.close()


@contextlib.contextmanager
def waiting_requests(u, queued: int = 2, timeout: float = 30):
    """While inside: one page request waits on a host that answers nothing,
    with `queued` more connections waiting behind it. The daemon gives up on
    a request after about five seconds; then the next is taken and a fresh
    connection joins the queue, so the picture holds for as long as needed."""
    u.host.silent = True
    stop = threading.Event()
    done = threading.Semaphore(0)
    threads: list[threading.Thread] = []

    def one(uri: str) -> None:
        try:
            webserver.fastcgi_get(u.unit, uri, timeout=timeout)
        except Exception:
            pass   # a request cut short by the end of the bench is no figure
        done.release()

    def start(uri: str) -> None:
        t = threading.Thread(target=one, args=(uri,), daemon=True)
        t.start()
        threads.append(t)

    after = u.host.now()
    start("/brambleworks/update")
    if u.host.wait_call("RemoteApi", "getEvents()", timeout=3, after=after) is None:
        u.host.silent = False
        raise SystemExit("the waiting request never reached the host")
    for _ in range(queued):
        start(URI)

    def refill() -> None:
        for _ in range(100):   # bounded: one per finished request
            if not done.acquire(timeout=0.5):
                if stop.is_set():
                    return
                continue
            if stop.is_set():
                return
            start(URI)

    refiller = threading.Thread(target=refill, daemon=True)
    refiller.start()
    time.sleep(0.2)
    try:
        yield
    finally:
        stop.set()
        refiller.join(5)
        # The host answers again; the request it ignored still has to run
        # out its time, the queued ones are then answered at once.
        u.host.silent = False
        for t in threads:
            t.join(timeout)


def waiting_cpu(u, seconds: float) -> float:
    """CPU while one request waits on a silent host and two more are queued."""
    with waiting_requests(u):
        used = cpu_over(u.daemon.pid, seconds)
    return used


# ---------------------------------------------------------------- stand-alone

def report(name: str, times: list[float], wall: float) -> tuple[float, float, float]:
    rate, med, p99 = len(times) / wall, statistics.median(times), percentile(times, 99)
    print(f"{name:<22} {rate:9.0f} req/s   median {med * 1000:7.3f} ms   p99 {p99 * 1000:7.3f} ms"
          f"   ({len(times)} requests)")
    return rate, med, p99


def start_baseline(unit, build: Path):
    """The baseline responder on the unit's serial line and FastCGI port."""
    binary = build / "bench" / "web_baseline"
    if not binary.exists():
        raise SystemExit(f"{binary} is missing: build the project first")
    return unit.unit.spawn("web-baseline", [str(binary), "/dev/ttyS1", "127.0.0.1:7000"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    args = parser.parse_args()
    if not sandbox.is_root():
        print("needs root: simulated units are namespaces", file=sys.stderr)
        return 77
    # Programs start inside the unit from "/": every path must be absolute.
    build = args.build.resolve()
    os.environ.setdefault("FORWARDER_BIN", str(build / "forwarder"))
    with tempfile.TemporaryDirectory(prefix="web-bench-") as work:
        bed = harness.Testbed(Path(work))
        try:
            daemon_unit = bed.add_unit()
            daemon_unit.web = KeepAliveWebServer(daemon_unit.unit)
            daemon_unit.start()
            base_unit = bed.add_unit()
            base_unit.web = KeepAliveWebServer(base_unit.unit)
            start_baseline(base_unit, build)
            for u in (daemon_unit, base_unit):
                if not u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5):
                    raise SystemExit(f"{u.name}: nothing listens on 127.0.0.1:7000")
                u.web.start()
            sequential(daemon_unit.unit, 50)   # warm-up
            sequential(base_unit.unit, 50)
            d_times, d_wall, b_times, b_wall = [], 0.0, [], 0.0
            block = max(1, args.requests // 10)
            while len(d_times) < args.requests:
                t, w = sequential(daemon_unit.unit, block)
                d_times, d_wall = d_times + t, d_wall + w
                t, w = sequential(base_unit.unit, block)
                b_times, b_wall = b_times + t, b_wall + w
            d = report("daemon", d_times, d_wall)
            b = report("baseline responder", b_times, b_wall)
            print(f"{'ratio daemon/baseline':<22} {d[0] / b[0]:9.2f} x rate   median {d[1] / b[1]:5.2f} x"
                  f"         p99 {d[2] / b[2]:5.2f} x")

            t, w, _ = keepalive_clients(daemon_unit.unit, 1, args.requests)
            d = report("lighttpd + daemon", t, w)
            t, w, _ = keepalive_clients(base_unit.unit, 1, args.requests)
            b = report("lighttpd + baseline", t, w)
            print(f"{'ratio daemon/baseline':<22} {d[0] / b[0]:9.2f} x rate   median {d[1] / b[1]:5.2f} x"
                  f"         p99 {d[2] / b[2]:5.2f} x")

            pid = daemon_unit.daemon.pid
            seconds = 3.0
            idle = cpu_over(pid, seconds)
            waiting = waiting_cpu(daemon_unit, seconds)
            print(f"daemon CPU over {seconds:.0f} s: idle {idle * 1000:.0f} ms, one request waiting on a silent "
                  f"host with two queued {waiting * 1000:.0f} ms")
        finally:
            bed.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
