"""Peers that do not behave: a unit that has gone and left its row free
below others, and a peer whose reply comes in two frames. The unit answers
its host for each, stays idle, and talks to the peer again."""

from __future__ import annotations

import logging
import os
import socket
import threading
import time

from framework import clink
from framework import lan_units
from framework import peer
from framework.clink import Status
from framework.harness import SimulatedUnit, wait_until
from framework.lan_units import DEVICE_OFFLINE, host_name_of, mirror, row_of

log = logging.getLogger(__name__)

TIMECODE = ("RemoteApi", "displayedTimecode()")
MASK = "255.255.255.0"


class Beacon:
    """Heartbeats for made-up or silent units, sent to the group from inside
    a unit's namespace once a second until stopped."""

    def __init__(self, inside: SimulatedUnit, loop: bool):
        self.sock = inside.unit.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(inside.address))
        # Looped back, the heartbeats reach the unit whose namespace they leave.
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1 if loop else 0)
        self.beats: dict[str, bytes] = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, name="beacon", daemon=True)
        self.thread.start()

    def beat(self, host_name: str, datagram: bytes | None) -> None:
        """Sends this unit's heartbeat from now on; None falls silent."""
        with self.lock:
            if datagram is None:
                self.beats.pop(host_name, None)
            else:
                self.beats[host_name] = datagram
        self._send_all()

    def _send_all(self) -> None:
        with self.lock:
            beats = list(self.beats.values())
        for datagram in beats:
            self.sock.sendto(datagram, (peer.HEARTBEAT_GROUP, peer.HEARTBEAT_PORT))

    def _run(self) -> None:
        while not self.stopping.wait(1.0):
            self._send_all()

    def close(self) -> None:
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


def cpu_seconds(pid: int) -> float:
    """User and system time of the process, all its threads, so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def busy_share(pid: int, seconds: float) -> float:
    """The share of one CPU the process used over the next `seconds`."""
    before, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / (time.monotonic() - t0)


def test_request_to_a_freed_row_is_answered_invalid_parameters(unit):
    unit.start()
    beacon = Beacon(unit, loop=True)
    try:
        gone = ("Gone", "bwkex-0000f1", "10.77.0.201", 0x0200770000F1)
        stays = ("Stays", "bwkex-0000f2", "10.77.0.202", 0x0200770000F2)
        for name, host, ip, mac in (gone, stays):
            beacon.beat(host, peer.heartbeat(name, host, ip, MASK, mac))
            assert wait_until(lambda: any(r.host_name == host for r in mirror(unit).values()), 5), \
                unit.host.transcript()
        rows = {r.host_name: i for i, r in mirror(unit).items() if i >= 2}
        assert rows == {gone[1]: 2, stays[1]: 3}, f"the mirror: {mirror(unit)}"

        log.info(f"{gone[1]} falls silent; row 2 is freed below row 3")
        beacon.beat(gone[1], None)
        offline = unit.host.wait_for(
            lambda r: r.call is not None and (r.call.obj, r.call.signature) == DEVICE_OFFLINE
            and r.call.args == ["Gone", 2], timeout=10)
        assert offline is not None, unit.host.transcript()
        assert wait_until(lambda: 2 not in mirror(unit) and 3 in mirror(unit), 2), f"the mirror: {mirror(unit)}"

        for dest in (2, 130):
            before = len(unit.host.peer_replies)
            unit.host.request(clink.build_method_call(*TIMECODE, dest=dest, tag=0x19))
            reply = unit.host.wait_peer_reply(src=dest, timeout=3, after=before)
            assert reply is not None, f"no answer for the freed row as {dest}\n{unit.host.transcript()}"
            assert (reply.dest, reply.src, reply.tag, reply.status) == (0, dest, 0x19, Status.INVALID_PARAMETERS)
            assert reply.raw == clink.reply(0, Status.INVALID_PARAMETERS, src=dest, tag=0x19)
    finally:
        beacon.close()


def test_a_reply_in_two_frames_leaves_the_unit_idle_and_the_peer_reachable(testbed):
    import zmq

    a = testbed.add_unit()
    a.start()
    # A second namespace on the LAN, without a daemon: the test is the peer
    # there, with a reply socket on its port and its heartbeat.
    b = testbed.add_unit()
    ctx = peer.zmq_context_in(b.unit.pid)
    rep = ctx.socket(zmq.REP)
    rep.setsockopt(zmq.LINGER, 0)
    peer.zmq_bind_in(b.unit.pid, rep, f"tcp://{b.address}:{peer.PEER_PORT}")
    beacon = Beacon(b, loop=False)
    b_name = host_name_of(b)
    try:
        beacon.beat(b_name, peer.heartbeat("Bravo", b_name, b.address, MASK, peer.mac_number(b.mac)))
        assert wait_until(lambda: row_of(a, b) is not None, 5), a.host.transcript()
        row = row_of(a, b)

        def ask(tag: int):
            before = len(a.host.peer_replies)
            a.host.request(clink.build_method_call(*TIMECODE, dest=row, tag=tag))
            assert rep.poll(3000), f"the request never reached the peer\n{a.host.transcript()}"
            env, request = peer.split_message(rep.recv())
            assert (env.kind, env.destination, env.source) == (3, b_name, host_name_of(a))
            return before, request.tag

        log.info("the peer answers in two frames")
        before, tag = ask(0x31)
        answer = peer.envelope(3, host_name_of(a), b_name, clink.reply(0, Status.OK, tag=tag))
        rep.send_multipart([answer, b"a second frame"])
        reply = a.host.wait_peer_reply(src=row, timeout=3, after=before)
        assert reply is not None, a.host.transcript()
        assert reply.raw == clink.reply(0, Status.FAILURE, src=row, tag=0), clink.hexdump(reply.raw)

        share = busy_share(a.daemon.pid, 3.0)
        log.info(f"daemon CPU after the two-frame reply: {100 * share:.1f} % of one core")
        assert share < 0.25, f"the daemon used {100 * share:.0f} % of a core while idle"

        log.info("the next request to that peer goes out and is answered")
        before, tag = ask(0x32)
        rep.send(peer.envelope(3, host_name_of(a), b_name, clink.reply(0, Status.OK, tag=tag)))
        reply = a.host.wait_peer_reply(src=row, timeout=3, after=before)
        assert reply is not None, a.host.transcript()
        assert reply.raw == clink.reply(0, Status.OK, src=row, tag=0), clink.hexdump(reply.raw)

        share = busy_share(a.daemon.pid, 2.0)
        log.info(f"daemon CPU after the next exchange: {100 * share:.1f} % of one core")
        assert share < 0.25, f"the daemon used {100 * share:.0f} % of a core while idle"
        assert a.daemon.running()
    finally:
        beacon.close()
        rep.close(0)
        ctx.term()
