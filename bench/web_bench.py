#!/usr/bin/python3
"""Web pages through the daemon, measured side by side with a baseline.

Two simulated units, each with a host simulator that answers at once. In
one the daemon serves FastCGI on 127.0.0.1:7000; in the other the baseline
(bench/web_baseline, built with the project) does the same serial round trip
by the simplest means: accept, write the call, read the reply, answer. The
same FastCGI client asks both for /brambleworks/tmcode, one request after
the other, in interleaved blocks so drift in the machine's load hits both
alike. Reported: requests per second, median and 99th-percentile latency,
and the ratios daemon / baseline.

Then the daemon's CPU time: idle, and while one request waits on a host
that does not answer with two more connections queued behind it.

Needs root (namespaces) and a build:
    sudo /usr/bin/python3 bench/web_bench.py [--requests N] [--build DIR]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "functional"))

import harness  # noqa: E402
import sandbox  # noqa: E402
import webserver  # noqa: E402
from hostsim import Silent, calls  # noqa: E402

URI = "/brambleworks/tmcode"
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def sequential(unit, n: int) -> tuple[list[float], float]:
    """n requests one after the other: each one's latency, and the wall time."""
    times = []
    start = time.perf_counter()
    for _ in range(n):
        t0 = time.perf_counter()
        r = webserver.fastcgi_get(unit, URI, timeout=5)
        times.append(time.perf_counter() - t0)
        if len(r.body) != 11:
            raise SystemExit(f"unexpected page {r.stdout!r}")
    return times, time.perf_counter() - start


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def cpu_over(pid: int, seconds: float) -> float:
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - before


def waiting_cpu(u, seconds: float) -> float:
    """CPU while one request waits on a silent host and two more are queued."""
    u.host.on(calls("RemoteApi", "getEvents()"), Silent(), times=1)
    first = threading.Thread(target=lambda: webserver.fastcgi_get(u.unit, "/brambleworks/update", timeout=15))
    first.start()
    if u.host.wait_call("RemoteApi", "getEvents()", timeout=3) is None:
        raise SystemExit("the waiting request never reached the host")
    queued = [threading.Thread(target=lambda: webserver.fastcgi_get(u.unit, URI, timeout=15)) for _ in range(2)]
    for t in queued:
        t.start()
    time.sleep(0.2)
    used = cpu_over(u.daemon.pid, seconds)
    for t in [first, *queued]:
        t.join(20)
    return used


def report(name: str, times: list[float], wall: float) -> tuple[float, float, float]:
    rate, med, p99 = len(times) / wall, statistics.median(times), percentile(times, 99)
    print(f"{name:<22} {rate:9.0f} req/s   median {med * 1000:7.3f} ms   p99 {p99 * 1000:7.3f} ms"
          f"   ({len(times)} requests)")
    return rate, med, p99


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    args = parser.parse_args()
    if not sandbox.is_root():
        print("needs root: simulated units are namespaces", file=sys.stderr)
        return 77
    baseline_bin = args.build / "bench" / "web_baseline"
    if not baseline_bin.exists():
        print(f"{baseline_bin} is missing: build the project first", file=sys.stderr)
        return 1
    os.environ.setdefault("FORWARDER_BIN", str(args.build / "forwarder"))
    with tempfile.TemporaryDirectory(prefix="web-bench-") as work:
        bed = harness.Testbed(Path(work))
        try:
            daemon_unit = bed.add_unit()
            daemon_unit.start()
            base_unit = bed.add_unit()
            base_unit.unit.spawn("web-baseline", [str(baseline_bin), "/dev/ttyS1", "127.0.0.1:7000"])
            for u in (daemon_unit, base_unit):
                if not u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5):
                    raise SystemExit(f"{u.name}: nothing listens on 127.0.0.1:7000")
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
