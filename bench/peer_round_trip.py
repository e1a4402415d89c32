#!/usr/bin/python3
"""Peer traffic through two daemons, measured side by side with its baseline.

Two simulated units, A and B, on one bridge. Round trip: A's host sends a
request to B; it crosses daemon A, ZeroMQ, daemon B and B's serial line to
B's host, which answers at once; the answer comes back the same way. The
baseline, in the same run and between the same two namespaces, is a bare
ZeroMQ REQ/REP round trip of a message of the same size, alone and with the
four pseudo-terminal hops of the real path done directly (the request from
host A to its board and from board B to host B, the answer back the same
way). All are reported as median and 99th percentile, with their ratios.

Discovery: from a third unit's start to A's host being told of it
(deviceOnline with its host name), and from its stop (SIGINT) to A's host
being told it has gone (deviceOffline).

Needs root (namespaces) and a built daemon:
    sudo /usr/bin/python3 bench/peer_round_trip.py [--rounds N] [--starts N] [--build DIR]
"""

from __future__ import annotations

import argparse
import os
import select
import statistics
import sys
import tempfile
import time
import tty
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "functional"))

from framework import clink  # noqa: E402
from framework import harness  # noqa: E402
from framework import lan_units  # noqa: E402
from framework import peer  # noqa: E402
from framework import sandbox  # noqa: E402

TIMECODE = ("RemoteApi", "displayedTimecode()")
# What host B answers: the timecode as a string, as the recorder does.
TIMECODE_REPLY_FIELDS = (clink.string("00:00:00:00"),)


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


def pty_pair() -> tuple[int, int]:
    master, slave = os.openpty()
    for fd in (master, slave):
        tty.setraw(fd)
    return master, slave


def hop(write_fd: int, read_fd: int, data: bytes) -> None:
    """Bytes written on one side of a pseudo-terminal and read whole on the other."""
    os.write(write_fd, data)
    got = 0
    while got < len(data):
        if not select.select([read_fd], [], [], 3)[0]:
            raise SystemExit("pseudo-terminal hop lost its bytes")
        got += len(os.read(read_fd, len(data) - got))


def bare_with_hops(a, b, rounds: int, request: bytes, answer: bytes) -> list[float]:
    """The bare ZeroMQ round trip plus the four pseudo-terminal hops of the
    real path, the frames the hosts send, done directly in one thread: the
    least any forwarder can take on this path."""
    import zmq
    ctx_a, ctx_b = peer.zmq_context_in(a.unit.pid), peer.zmq_context_in(b.unit.pid)
    rep, req = ctx_b.socket(zmq.REP), ctx_a.socket(zmq.REQ)
    line_a, line_b = pty_pair(), pty_pair()   # (host side, board side)
    head = bytes(peer.ENVELOPE_SIZE)
    times = []
    try:
        peer.zmq_bind_in(b.unit.pid, rep, "tcp://*:8801")
        req.connect(f"tcp://{b.address}:8801")
        for _ in range(rounds):
            t0 = time.perf_counter()
            hop(line_a[0], line_a[1], request)          # host A to board A
            req.send(head + request)
            if not rep.poll(3000):
                raise SystemExit("bare ZeroMQ request lost")
            message = rep.recv()
            hop(line_b[1], line_b[0], message[peer.ENVELOPE_SIZE:])   # board B to host B
            hop(line_b[0], line_b[1], answer)           # host B answers
            rep.send(head + answer)
            if not req.poll(3000):
                raise SystemExit("bare ZeroMQ reply lost")
            reply = req.recv()
            hop(line_a[1], line_a[0], reply[peer.ENVELOPE_SIZE:])     # board A to host A
            times.append(time.perf_counter() - t0)
    finally:
        req.close(0)
        rep.close(0)
        ctx_a.term()
        ctx_b.term()
        for fd in (*line_a, *line_b):
            os.close(fd)
    return times


def read_frame(fd: int) -> bytes:
    """One whole frame from a pseudo-terminal: the header, then what its length byte says."""
    data = b""
    want = clink.HEADER_SIZE
    while len(data) < want:
        if not select.select([fd], [], [], 3)[0]:
            raise SystemExit("no frame on the pseudo-terminal")
        data += os.read(fd, want - len(data))
        if len(data) >= clink.HEADER_SIZE:
            want = clink.HEADER_SIZE + data[4]
    return data


def readdressed(frame: bytes, dest: int, src: int) -> bytes:
    return clink.build_raw_frame(dest, src, frame[3], frame[5], frame[6:-2])


def relay_with_hosts(a, b, rounds: int, row: int) -> list[float]:
    """The real path with the two daemons replaced by the least that can do
    their work: two more host simulators on pseudo-terminals of their own,
    and between them, in one thread, a relay that reads each frame whole,
    readdresses it and carries it over a bare ZeroMQ REQ/REP pair between the
    same two namespaces. The same round trip as through_daemons, timed the
    same way, so the ratio is the daemons' own share."""
    import zmq
    from framework.hostsim import HostSim
    ctx_a, ctx_b = peer.zmq_context_in(a.unit.pid), peer.zmq_context_in(b.unit.pid)
    rep, req = ctx_b.socket(zmq.REP), ctx_a.socket(zmq.REQ)
    line_a, line_b = pty_pair(), pty_pair()   # (host side, board side)
    host_a, host_b = HostSim(line_a[0]).start(), HostSim(line_b[0]).start()
    head = bytes(peer.ENVELOPE_SIZE)
    request = clink.build_method_call(*TIMECODE, dest=row)
    times = []
    try:
        peer.zmq_bind_in(b.unit.pid, rep, "tcp://*:8802")
        req.connect(f"tcp://{b.address}:8802")
        for _ in range(rounds):
            before = len(host_a.peer_replies)
            t0 = time.perf_counter()
            host_a.request(request)
            frame = read_frame(line_a[1])
            req.send(head + readdressed(frame, 0, 2))
            if not rep.poll(3000):
                raise SystemExit("relay request lost")
            os.write(line_b[1], rep.recv()[peer.ENVELOPE_SIZE:])
            rep.send(head + read_frame(line_b[1]))
            if not req.poll(3000):
                raise SystemExit("relay reply lost")
            os.write(line_a[1], readdressed(req.recv()[peer.ENVELOPE_SIZE:], 0, row))
            reply = host_a.wait_peer_reply(src=row, timeout=3, after=before)
            took = time.perf_counter() - t0
            if reply is None or reply.status != clink.Status.OK:
                raise SystemExit(f"relay round trip failed: {reply}\n{host_a.transcript()[-2000:]}")
            times.append(took)
    finally:
        req.close(0)
        rep.close(0)
        ctx_a.term()
        ctx_b.term()
        host_a.stop()
        host_b.stop()
        for fd in (*line_a, *line_b):
            os.close(fd)
    return times


def discovery(testbed, a, starts: int, departures: bool = False) -> tuple[list[float], list[float]]:
    """Seconds from a new unit's start to deviceOnline at a's host and, when
    asked for, from its stop to deviceOffline there."""
    online, offline = [], []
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
        online.append(time.monotonic() - t0)
        row = seen.call.args[1]
        if not departures:
            c.stop()
            continue
        after = a.host.now()
        t0 = time.monotonic()
        c.stop()
        gone = a.host.wait_for(
            lambda r: r.call is not None and r.call.signature == lan_units.DEVICE_OFFLINE[1]
            and r.call.args[1] == row, timeout=15, after=after)
        if gone is None:
            raise SystemExit(f"{c.name}'s departure was never reported to {a.name}'s host")
        offline.append(time.monotonic() - t0)
    return online, offline


def report(name: str, values: list[float]) -> tuple[float, float]:
    med, p99 = statistics.median(values), percentile(values, 99)
    print(f"{name:<34} median {med * 1000:8.3f} ms   p99 {p99 * 1000:8.3f} ms   ({len(values)} runs)")
    return med, p99


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parent.parent / "build")
    args = parser.parse_args()
    os.environ.setdefault("FORWARDER_BIN", str(args.build.resolve() / "forwarder"))
    if not sandbox.is_root():
        print("needs root: simulated units are namespaces", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="peer-bench-") as work:
        bed = harness.Testbed(Path(work))
        try:
            a, b = lan_units.start_named(bed, ["Alpha", "Bravo"])
            row = lan_units.row_of(a, b)
            request = clink.build_method_call(*TIMECODE, dest=row)
            answer = clink.reply(0, clink.Status.OK, TIMECODE_REPLY_FIELDS)
            size = peer.ENVELOPE_SIZE + len(request)
            through_daemons(a, b, 20)   # warm-up: connections made, caches warm
            bare_zmq(a, b, 20, size)
            bare_with_hops(a, b, 20, request, answer)
            relay_with_hosts(a, b, 20, row)
            # Interleaved in blocks, so drift in the machine's load hits both alike.
            daemons, bare, hops, relay = [], [], [], []
            block = max(1, args.rounds // 10)
            while len(daemons) < args.rounds:
                daemons += through_daemons(a, b, block)
                bare += bare_zmq(a, b, block, size)
                hops += bare_with_hops(a, b, block, request, answer)
                relay += relay_with_hosts(a, b, block, row)
            d_med, d_p99 = report("host A -> host B -> host A", daemons)
            z_med, z_p99 = report(f"bare ZeroMQ REQ/REP, {size} bytes", bare)
            h_med, h_p99 = report("bare ZeroMQ + 4 pty hops", hops)
            r_med, r_p99 = report("host sims + bare relay", relay)
            print(f"{'ratio (through daemons / bare)':<34} median {d_med / z_med:8.1f} x    "
                  f"p99 {d_p99 / z_p99:8.1f} x")
            print(f"{'ratio (through daemons / + hops)':<34} median {d_med / h_med:8.1f} x    "
                  f"p99 {d_p99 / h_p99:8.1f} x")
            print(f"{'ratio (through daemons / relay)':<34} median {d_med / r_med:8.1f} x    "
                  f"p99 {d_p99 / r_p99:8.1f} x")
            found, gone = discovery(bed, a, args.starts, departures=True)
            print(f"{'start to deviceOnline elsewhere':<34} median {statistics.median(found):8.3f} s    "
                  f"max {max(found):8.3f} s    ({len(found)} starts)")
            print(f"{'stop to deviceOffline elsewhere':<34} median {statistics.median(gone):8.3f} s    "
                  f"max {max(gone):8.3f} s    ({len(gone)} stops)")
        finally:
            bed.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
