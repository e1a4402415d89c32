#!/usr/bin/python3
"""Figures on the real wire and at full studio, each beside its baseline.

The real wire (tests/functional/framework/wire.py): the host line moves
11,520 bytes a second each way (86.8 µs a byte) and the daemon's side holds
4 kB in flight, as the board's UART does. Its own time is the physical limit
of anything that crosses it, so the wire time of the bytes a figure moves is
its first baseline.

  page     /brambleworks/tmcode straight over FastCGI: the daemon beside the
           wire time of the request and reply frames, and beside
           bench/web_baseline on the same wire
  peer     host A -> unit B's host -> host A through two daemons on the wire,
           beside the wire time of the four frames plus a bare ZeroMQ round
           trip between the same namespaces
  studio   126 units (framework/studio.py) powering up at once: from the
           last first heartbeat until the host mirrors the full table, beside
           the wire time of the frames the host received meanwhile; the
           daemon's resident memory, descriptors and TCP connections with the
           full table before any request and after a request to every row,
           beside the same daemon alone and beside the minimal program holding
           a connected socket for every row; the first request to a row
           (which opens its socket and connection) beside the later ones;
           memory after five refills (the studio falls silent, its rows go,
           it comes back and every row is asked again) beside the first fill;
           then, with 126 heartbeats a second, the daemon's CPU beside the
           same daemon alone, and the CPU one heartbeat costs beside the cost
           of one it ignores (126 a second from another subnet, to a third
           daemon)

system_bench.py runs these with every other figure in one table; alone:
    sudo /usr/bin/python3 bench/real_wire_bench.py --build build-bench [--quick]
"""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH.parent / "tests" / "functional"))

from framework import clink  # noqa: E402
from framework import harness  # noqa: E402
from framework import lan_units  # noqa: E402
from framework import peer  # noqa: E402
from framework import studio  # noqa: E402
from framework import webserver  # noqa: E402
from framework import wire  # noqa: E402
from framework.lan_units import DEVICE_OFFLINE, DEVICE_ONLINE  # noqa: E402
from figures import Table, descriptors, median, memory, ms, say, tcp_connections  # noqa: E402
import peer_round_trip as peerb  # noqa: E402
import web_bench as webb  # noqa: E402


@dataclass
class WireSettings:
    runs: int = 5               # interleaved runs of the page and peer figures
    pages: int = 60             # pages per side per run
    rounds: int = 40            # peer round trips per run
    powerups: int = 6           # studio power-ups: the table's first fill and five refills
    cpu_seconds: float = 10.0
    cpu_runs: int = 3


QUICK = WireSettings(runs=2, pages=20, rounds=10, powerups=2, cpu_seconds=3.0, cpu_runs=1)


def on_the_lan(u, timeout: float = 10) -> None:
    """Until the unit reports its own address: it hears heartbeats from then on."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(r.call.args[1] == 0 and r.call.args[3] != 0 for r in u.host.calls(*DEVICE_ONLINE)):
            return
        time.sleep(0.05)
    raise SystemExit(f"{u.name} never reported its address")


def frames_since(u, t: float, src: int | None = None) -> list:
    return [r for r in u.host.received() if r.t > t and (src is None or r.packet.src == src)]


# ---------------------------------------------------------------- a page on the wire

def page_section(s: WireSettings, build: Path, work: Path, t: Table) -> None:
    bed = harness.Testbed(work / "wire-web", subnet="10.77.6")
    try:
        say("real wire: the daemon's unit and the baseline's unit")
        d = bed.add_unit(real_wire=True)
        d.start()
        b = bed.add_unit(real_wire=True)
        baseline = b.unit.spawn("web-baseline", [str(build / "bench" / "web_baseline"), "/dev/ttyS1",
                                                 "127.0.0.1:7000"],
                                env={"PATH": b.unit.path_env, "LD_PRELOAD": b.unit.preload})
        for u in (d, b):
            if not u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5):
                raise SystemExit(f"{u.name}: nothing listens on 127.0.0.1:7000")
        # The frames of one page, as the host saw them: the request the unit
        # wrote and the reply the host wrote.
        before = d.host.now()
        webb.sequential(d.unit, 10)
        webb.sequential(b.unit, 10)
        request = next(r for r in d.host.received() if r.t > before and r.packet.src == 1)
        reply = next(r for r in d.host.sent() if r.t > request.t)
        on_wire = len(request.raw) + len(reply.raw)
        limit = wire.wire_time(on_wire)
        say(f"real wire: {s.runs} runs of {s.pages} timecode pages, each side")
        mark = d.host.now()
        ours, base = [], []
        for run in range(s.runs):
            order = [(d, ours), (b, base)] if run % 2 == 0 else [(b, base), (d, ours)]
            for u, fig in order:
                times, _ = webb.sequential(u.unit, s.pages)
                fig.append(median(times))
        t.section(f"Real wire: /brambleworks/tmcode straight over FastCGI, the host line at 11,520 bytes/s "
                  f"({s.runs} runs x {s.pages} pages, medians)")
        r = median(ours) / limit
        t.row(f"page latency beside the wire time of its {on_wire} bytes on the line "
              f"({len(request.raw)} out, {len(reply.raw)} back; {on_wire} x 86.8 µs)",
              ms(median(ours)), ms(limit), f"{r:.3f}",
              t.goal("timecode page on the wire", r <= 1.05, "within 5 % of the wire time"))
        # The host simulator (Python) stands in for the recorder; its own
        # time from a request's last byte to its reply is no part of the daemon's.
        answered = []
        sent = d.host.sent()
        for r in (x for x in d.host.received() if x.t > mark and x.packet.src == 1):
            reply_at = next((x.t for x in sent if x.t >= r.t), None)
            if reply_at is not None:
                answered.append(reply_at - r.t)
        host_time = median(answered)
        t.row("of it, the host simulator's own time from the request's last byte to its reply",
              ms(host_time), "", "")
        t.row("page latency less the host simulator's own time, beside the wire time",
              ms(median(ours) - host_time), ms(limit), f"{(median(ours) - host_time) / limit:.3f}")
        t.row("page latency beside bench/web_baseline on the same wire", ms(median(ours)), ms(median(base)),
              f"{median([x / y for x, y in zip(ours, base)]):.3f}")
        t.row("bench/web_baseline beside the wire time", ms(median(base)), ms(limit), f"{median(base) / limit:.3f}")
        baseline.kill()
    finally:
        bed.close()


# ---------------------------------------------------------------- peers on the wire

def peer_section(s: WireSettings, work: Path, t: Table) -> None:
    bed = harness.Testbed(work / "wire-peer", subnet="10.77.7")
    try:
        say("real wire: units Alpha and Bravo")
        a, b = lan_units.start_named(bed, ["Alpha", "Bravo"], real_wire=True)
        row = lan_units.row_of(a, b)
        request = clink.build_method_call(*peerb.TIMECODE, dest=row)
        size = peer.ENVELOPE_SIZE + len(request)
        peerb.through_daemons(a, b, 5)
        peerb.bare_zmq(a, b, 10, size)
        answer = next(r for r in frames_since(a, 0.0, src=row) if r.packet.cls == clink.PacketClass.REPLY)
        hops = 2 * (len(request) + len(answer.raw))
        say(f"real wire: {s.runs} runs of {s.rounds} peer round trips, and bare ZeroMQ beside them")
        ours, bare = [], []
        for _ in range(s.runs):
            ours.append(median(peerb.through_daemons(a, b, s.rounds)))
            bare.append(median(peerb.bare_zmq(a, b, s.rounds, size)))
        floor = [wire.wire_time(hops) + z for z in bare]
        t.section(f"Real wire: host A -> unit B's host -> host A through two daemons, both host lines at "
                  f"11,520 bytes/s ({s.runs} runs x {s.rounds} round trips, medians)")
        t.row(f"round trip beside the wire time of the four frames ({hops} bytes) plus a bare ZeroMQ "
              f"REQ/REP round trip ({ms(median(bare))})", ms(median(ours)), ms(median(floor)),
              f"{median([x / y for x, y in zip(ours, floor)]):.3f}")
    finally:
        bed.close()


# ---------------------------------------------------------------- a full studio

def row_round_trip(u, row: int) -> float:
    """From the host writing a request for the unit in `row` until the
    row's reply has reached the host whole; both cross the real wire."""
    before = len(u.host.peer_replies)
    start = u.host.now()
    u.host.request(clink.build_method_call(*peerb.TIMECODE, dest=row, tag=row))
    reply = u.host.wait_peer_reply(src=row, timeout=5, after=before)
    if reply is None or reply.status != clink.Status.OK:
        raise SystemExit(f"row {row} did not answer\n{u.host.transcript()[-2000:]}")
    records = u.host.records
    for i in range(len(records) - 1, -1, -1):
        if records[i].packet is reply:
            return records[i].t - start
    raise SystemExit(f"the reply of row {row} is not among the host's records")


def every_row(u) -> list[float]:
    """One request to each row of the full table, one after the other."""
    return [row_round_trip(u, row) for row in range(2, 2 + studio.CAPACITY)]


def holdings(pid: int) -> dict:
    """Memory, descriptors and established TCP connections of a process."""
    return {**memory(pid), "fds": descriptors(pid), "tcp": tcp_connections(pid)}


def studio_section(s: WireSettings, build: Path, work: Path, t: Table, mem: dict) -> None:
    beds = [harness.Testbed(work / name, subnet=net)
            for name, net in (("studio", "10.77.3"), ("quiet", "10.77.4"), ("elsewhere", "10.77.5"))]
    members = ignored = None
    try:
        say("studio: the studio's unit, a unit alone, a unit hearing another subnet")
        u, alone, other = (bed.add_unit(real_wire=True) for bed in beds)
        for x in (u, alone, other):
            x.start()
            on_the_lan(x)
        members = studio.Studio(beds[0].lan, count=studio.CAPACITY)
        # The least a program holding the same client sockets takes: the
        # minimal program with a REQ socket connected to each of the studio's units.
        holder = beds[0].add_unit(serial=False)
        minimal = holder.unit.spawn("minimal-daemon", [
            str(build / "bench" / "minimal_daemon"), "127.0.0.1:7000", "tcp://*:8800",
            beds[0].lan.subnet, str(members.members[0].address.rsplit(".", 1)[1]), str(studio.CAPACITY)])
        # Heartbeats that announce a /16: another subnet than the unit's /24.
        ignored = studio.Studio(beds[2].lan, count=studio.CAPACITY, mask="255.255.0.0", peers=False)
        mem["studio alone"] = memory(alone.daemon.pid)

        say(f"studio: {s.powerups} power-up(s) of {studio.CAPACITY} units, each followed by two requests to "
            "every row")
        after_last, after_first, wire_times = [], [], []
        first_requests, later_requests, fills = [], [], []
        for run in range(s.powerups):
            if run > 0:
                gone = len(u.host.calls(*DEVICE_OFFLINE))
                members.fall_silent()
                deadline = time.monotonic() + 20
                while len(u.host.calls(*DEVICE_OFFLINE)) < gone + studio.CAPACITY:
                    if time.monotonic() > deadline:
                        raise SystemExit("the silent studio was not reported offline")
                    time.sleep(0.1)
                time.sleep(1.5)
            mark = u.host.now()
            first, last = members.power_up()
            deadline = time.monotonic() + 30
            while True:
                online = [r for r in u.host.calls(*DEVICE_ONLINE) if r.t > mark and r.call.args[1] >= 2]
                if len(online) >= studio.CAPACITY:
                    break
                if time.monotonic() > deadline:
                    raise SystemExit(f"only {len(online)} of {studio.CAPACITY} units mirrored")
                time.sleep(0.05)
            mirrored = u.host._t0 + online[-1].t
            # Every frame the host received from the first report's first
            # byte to the last report's last byte crossed the wire in that time.
            start = online[0].t - wire.wire_time(len(online[0].raw))
            moved = sum(len(r.raw) for r in u.host.received() if start < r.t <= online[-1].t)
            after_last.append(mirrored - last)
            after_first.append(mirrored - first)
            wire_times.append(wire.wire_time(moved))
            if run == 0:
                time.sleep(1.0)
                mem["studio full"] = holdings(u.daemon.pid)
                mem["studio minimal"] = holdings(minimal.pid)
                mem["studio alone fds"] = descriptors(alone.daemon.pid)
            # The rows' sockets were closed when the rows went: each row's
            # first request opens its socket and connection again.
            first_requests += every_row(u)
            later_requests += every_row(u)
            fills.append(holdings(u.daemon.pid))

        say(f"studio: CPU with the full table and its sockets open, {s.cpu_runs} windows of {s.cpu_seconds:.0f} s")
        pids = [u.daemon.pid, alone.daemon.pid, other.daemon.pid]
        idle = [webb.measure_cpu(pids, s.cpu_seconds) for _ in range(s.cpu_runs)]
        mem["studio full after"] = memory(u.daemon.pid)
        # The cost of one heartbeat: ten times the rate, so that the
        # datagrams' share stands well above the idle loop's.
        say(f"studio: heartbeats ten times a second, {s.cpu_runs} windows of {s.cpu_seconds:.0f} s")
        members.period = ignored.period = 0.1
        ignored.power_up()
        time.sleep(1.0)
        fast = []
        for _ in range(s.cpu_runs):
            beats = (members.beats_sent, ignored.beats_sent)
            w = webb.measure_cpu(pids, s.cpu_seconds)
            fast.append((w, members.beats_sent - beats[0], ignored.beats_sent - beats[1]))
        members.period = ignored.period = 1.0

        def share(pid):
            return median([w[pid]["run_seconds"] / w[pid]["wall"] for w in idle])

        def per_beat(pid, which):
            return median([(w[pid]["run_seconds"] - w[alone.daemon.pid]["run_seconds"]) / counts[which]
                           for w, *counts in fast if counts[which] > 0])

        t.section(f"Full studio: {studio.CAPACITY} units on one LAN, the unit's host line on the real wire "
                  f"({s.powerups} power-up(s), medians)")
        r = median([a / w for a, w in zip(after_last, wire_times)])
        t.row("powering up: the last first heartbeat until the host mirrors all rows, beside the wire time "
              f"of the frames the host received meanwhile ({median(wire_times) / wire.BYTE_TIME:.0f} bytes)",
              f"{median(after_last):.3f} s", f"{median(wire_times):.3f} s", f"{r:.3f}",
              t.goal("full studio mirrored", r <= 1.10, "within 10 % of the frames' wire time"))
        t.row("the same from the first heartbeat", f"{median(after_first):.3f} s", f"{median(wire_times):.3f} s",
              f"{median([a / w for a, w in zip(after_first, wire_times)]):.3f}", "bounded below by the wire time")
        cpu_full = share(u.daemon.pid)
        t.row(f"CPU with the full table ({studio.CAPACITY} rows, each with its socket open after a request, "
              f"{studio.CAPACITY} heartbeats a second; {s.cpu_runs} x {s.cpu_seconds:.0f} s), beside the same "
              "daemon alone",
              f"{cpu_full * 100:.3f} %", f"{share(alone.daemon.pid) * 100:.3f} %", "",
              t.goal("idle CPU with full table", cpu_full < 0.005, "< 0.5 % of one core"))
        t.row(f"CPU one heartbeat costs ({studio.CAPACITY} units beating ten times a second; the studio's unit "
              "less the one alone, per datagram), beside one from another subnet, which a unit ignores",
              f"{per_beat(u.daemon.pid, 0) * 1e6:.1f} µs", f"{per_beat(other.daemon.pid, 1) * 1e6:.1f} µs",
              f"{per_beat(u.daemon.pid, 0) / max(per_beat(other.daemon.pid, 1), 1e-9):.2f}")
        full, later, lone = mem["studio full"], mem["studio full after"], mem["studio alone"]
        least, asked = mem["studio minimal"], fills[0]
        t.row("resident memory with the full table, the first time it filled, no request yet, beside the same "
              "daemon alone", f"{full['rss'] / 1024:.2f} MB", f"{lone['rss'] / 1024:.2f} MB",
              f"{(full['rss'] - lone['rss']) / 1024:+.2f} MB",
              t.goal("RSS with full table", full["rss"] < 7 * 1024, "< 7 MB"))
        t.row("of it the process's own (RssAnon)", f"{full['anon'] / 1024:.2f} MB", f"{lone['anon'] / 1024:.2f} MB",
              f"{(full['anon'] - lone['anon']) / 1024:+.2f} MB")
        t.row("descriptors, the same", f"{full['fds']}", f"{mem['studio alone fds']}",
              f"{full['fds'] - mem['studio alone fds']:+d}",
              t.goal("descriptors with full table", full["fds"] < 150, "< 150"))
        t.row(f"TCP connections of the unit with the full table and no traffic, beside the minimal libzmq + libfcgi "
              f"program holding {studio.CAPACITY} REQ sockets connected to the same units (as every row's socket "
              "was once opened when the row was written)", f"{full['tcp']}", f"{least['tcp']}", "",
              "none until a row is asked")
        t.row("after a request to every row: TCP connections, beside the same minimal program",
              f"{asked['tcp']}", f"{least['tcp']}", "", "one per row asked")
        t.row("after a request to every row: resident memory, beside the same minimal program",
              f"{asked['rss'] / 1024:.2f} MB", f"{least['rss'] / 1024:.2f} MB",
              f"{(asked['rss'] - least['rss']) / 1024:+.2f} MB")
        t.row("after a request to every row: descriptors, beside the same minimal program (a socket's mailbox "
              "and its connection are one each)", f"{asked['fds']}", f"{least['fds']}",
              f"{asked['fds'] - least['fds']:+d}")
        extra = median(first_requests) - median(later_requests)
        t.row(f"request to a row and its reply, host to host over both wires: the first to the row (it opens the "
              f"row's socket and TCP connection), beside the next one ({len(first_requests)} of each, medians)",
              ms(median(first_requests)), ms(median(later_requests)),
              f"{median(first_requests) / median(later_requests):.3f}", f"the first costs {extra * 1000:+.3f} ms")
        t.row("the same, 90th percentiles", ms(webb.percentile(first_requests, 90)),
              ms(webb.percentile(later_requests, 90)),
              f"{webb.percentile(first_requests, 90) / webb.percentile(later_requests, 90):.3f}")
        refills = len(fills) - 1
        if refills > 0:
            grown = fills[-1]["rss"] - fills[0]["rss"]
            t.row(f"resident memory after {refills} refill(s) of the table (each: the studio falls silent, its rows "
                  "go, it comes back and every row is asked twice), beside the first fill at the same point",
                  f"{fills[-1]['rss'] / 1024:.2f} MB", f"{fills[0]['rss'] / 1024:.2f} MB", f"{grown / 1024:+.2f} MB",
                  t.goal(f"RSS after {refills} refill(s)", grown <= 1024, "within 1 MB of the first fill"))
            t.row(f"descriptors and TCP connections after {refills} refill(s), beside the first fill",
                  f"{fills[-1]['fds']} / {fills[-1]['tcp']}", f"{fills[0]['fds']} / {fills[0]['tcp']}")
        t.row(f"peak resident memory after {s.powerups} power-ups and their requests and the CPU windows, "
              "beside the same daemon alone", f"{later['hwm'] / 1024:.2f} MB", f"{lone['hwm'] / 1024:.2f} MB",
              f"{(later['hwm'] - lone['hwm']) / 1024:+.2f} MB")
        errors = [e for bed in beds for e in bed.host_errors()]
        if errors:
            say(f"studio: host simulators saw {len(errors)} problem(s), first: {errors[0]}")
    finally:
        for st in (members, ignored):
            if st is not None:
                st.close()
        for bed in beds:
            bed.close()


def main() -> int:
    import argparse
    import os
    import tempfile
    from framework import sandbox
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=BENCH.parent / "build-bench")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if not sandbox.is_root():
        print("needs root: simulated units are namespaces", file=sys.stderr)
        return 77
    build = args.build.resolve()
    os.environ["FORWARDER_BIN"] = str(build / "forwarder")
    os.environ["FORWARDER_UART_LINE"] = str(build / "libuart_line.so")
    s = QUICK if args.quick else WireSettings()
    t = Table()
    with tempfile.TemporaryDirectory(prefix="wire-bench-") as work:
        page_section(s, build, Path(work), t)
        peer_section(s, Path(work), t)
        studio_section(s, build, Path(work), t, {})
    print(t.markdown())
    return 0


if __name__ == "__main__":
    sys.exit(main())
