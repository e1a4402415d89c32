#!/usr/bin/python3
"""Peer traffic through two daemons, measured side by side with its baseline.

Two simulated units, A and B, on one bridge. Round trip: A's host sends a
request to B; it crosses daemon A, ZeroMQ, daemon B and B's serial line to
B's host, which answers at once; the answer comes back the same way. The
baseline, in the same run and between the same two namespaces, is a bare
ZeroMQ REQ/REP round trip of a message of the same size. Both are reported
as median and 99th percentile, with their ratio.

Discovery: from a third unit's start to A's host being told of it
(deviceOnline with its host name).

Needs root (namespaces) and a built daemon:
    sudo /usr/bin/python3 bench/peer_round_trip.py [--rounds N] [--starts N]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "functional"))

import clink  # noqa: E402
import harness  # noqa: E402
import lan_units  # noqa: E402
import peer  # noqa: E402
import sandbox  # noqa: E402

TIMECODE = ("RemoteApi", "displayedTimecode()")


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def through_daemons(a, b, rounds: int) -> list[float]:
    row = lan_units.row_of(a, b)
    frame = clink.build_method_call(*TIMECODE, dest=row)
    times = []
    for _ in range(rounds):
        before = len(a.host.peer_replies)
        t0 = time.perf_counter()
        a.host.request(frame)
        reply = a.host.wait_peer_reply(src=row, timeout=3, after=before)
        took = time.perf_counter() - t0
        if reply is None or reply.status != clink.Status.OK:
            raise SystemExit(f"round trip failed: {reply}\n{a.host.transcript()[-2000:]}")
        times.append(took)
    return times


def bare_zmq(a, b, rounds: int, size: int) -> list[float]:
    import zmq
    ctx_a, ctx_b = peer.zmq_context_in(a.unit.pid), peer.zmq_context_in(b.unit.pid)
    rep, req = ctx_b.socket(zmq.REP), ctx_a.socket(zmq.REQ)
    times = []
    try:
        peer.zmq_bind_in(b.unit.pid, rep, "tcp://*:8801")
        req.connect(f"tcp://{b.address}:8801")
        message = bytes(size)
        for _ in range(rounds):
            t0 = time.perf_counter()
            req.send(message)
            if not rep.poll(3000):
                raise SystemExit("bare ZeroMQ request lost")
            rep.send(rep.recv())
            if not req.poll(3000):
                raise SystemExit("bare ZeroMQ reply lost")
            req.recv()
            times.append(time.perf_counter() - t0)
    finally:
        req.close(0)
        rep.close(0)
        ctx_a.term()
        ctx_b.term()
    return times


def discovery(testbed, a, starts: int) -> list[float]:
    times = []
    for _ in range(starts):
        c = testbed.add_unit()
        after = a.host.now()
        t0 = time.monotonic()
        c.start(wait_ready=False)
        seen = a.host.wait_for(
            lambda r: r.call is not None and r.call.signature == lan_units.DEVICE_ONLINE[1]
            and r.call.args[2] == lan_units.host_name_of(c), timeout=10, after=after)
        if seen is None:
            raise SystemExit(f"{c.name} was never reported to {a.name}'s host")
        times.append(time.monotonic() - t0)
        c.stop()
    return times


def report(name: str, values: list[float]) -> tuple[float, float]:
    med, p99 = statistics.median(values), percentile(values, 99)
    print(f"{name:<34} median {med * 1000:8.3f} ms   p99 {p99 * 1000:8.3f} ms   ({len(values)} runs)")
    return med, p99


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()
    if not sandbox.is_root():
        print("needs root: simulated units are namespaces", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="peer-bench-") as work:
        bed = harness.Testbed(Path(work))
        try:
            a, b = lan_units.start_named(bed, ["Alpha", "Bravo"])
            row = lan_units.row_of(a, b)
            size = peer.ENVELOPE_SIZE + len(clink.build_method_call(*TIMECODE, dest=row))
            through_daemons(a, b, 20)   # warm-up: connections made, caches warm
            bare_zmq(a, b, 20, size)
            # Interleaved in blocks, so drift in the machine's load hits both alike.
            daemons, bare = [], []
            block = max(1, args.rounds // 10)
            while len(daemons) < args.rounds:
                daemons += through_daemons(a, b, block)
                bare += bare_zmq(a, b, block, size)
            d_med, d_p99 = report("host A -> host B -> host A", daemons)
            z_med, z_p99 = report(f"bare ZeroMQ REQ/REP, {size} bytes", bare)
            print(f"{'ratio (through daemons / bare)':<34} median {d_med / z_med:8.1f} x    "
                  f"p99 {d_p99 / z_p99:8.1f} x")
            found = discovery(bed, a, args.starts)
            print(f"{'start to deviceOnline elsewhere':<34} median {statistics.median(found):8.3f} s    "
                  f"max {max(found):8.3f} s    ({len(found)} starts)")
        finally:
            bed.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
