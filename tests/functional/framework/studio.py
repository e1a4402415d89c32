"""A full studio: as many other units on one LAN as a device table holds,
cheaply enough for every test run.

The members are not simulated units with daemons of their own: they live in
the LAN's namespace, each with its own address on the bridge, and the test
process serves them all with two threads:

  * heartbeats: each member that is on sends its heartbeat datagram from its
    own address once a second; when several come on at once (a studio
    powering up) their first heartbeats go out together, in member order;
  * peers: each member has a ZeroMQ reply socket on its address's port 8800
    that answers a request as a unit's forwarder does with its host behind
    it: envelope kind 3 from the member's host name to the requester, and the
    host's Ok reply carrying the member's name as a String, with the
    request's transaction tag.

Members are numbered from 0; member i has address <subnet>.<first + i>,
MAC 02:00:00:5e:<lan>:<i>, host name bwkex-5e<lan><i> and name "Studio NNN".
"""

from __future__ import annotations

import socket
import struct
import threading
import time
from dataclasses import dataclass

from . import clink
from . import peer
from .sandbox import Lan, in_netns

CAPACITY = 126            # rows 2..127 of a device table
MASK = "255.255.255.0"


@dataclass
class Member:
    index: int
    address: str
    mac: int
    host_name: str
    name: str
    mask: str = MASK

    @property
    def heartbeat(self) -> bytes:
        return peer.heartbeat(self.name, self.host_name, self.address, self.mask, self.mac)


class Studio:
    """`count` members from address .`first` on. `mask` is the netmask their
    heartbeats announce (another than the LAN's puts them on another subnet,
    whose heartbeats a unit ignores); `peers` False leaves out the reply
    sockets."""

    def __init__(self, lan: Lan, count: int = CAPACITY, first: int = 100, *,
                 mask: str = MASK, peers: bool = True):
        import zmq
        if first + count > 254:
            raise ValueError(f"{count} members from .{first} do not fit below the gateway")
        self.lan = lan
        third = int(lan.subnet.split(".")[2])
        self.members = []
        for i in range(count):
            mac = (0x0200005E << 16) | (third << 8) | i
            self.members.append(Member(i, f"{lan.subnet}.{first + i}", mac,
                                       "bwkex-" + f"{mac & 0xFFFFFF:06x}", f"Studio {i + 1:03d}", mask))
        self._lock = threading.Lock()
        self._on: list[Member] = []
        self.period = 1.0                    # seconds between a member's heartbeats
        self._stop = threading.Event()
        self.requests = [0] * count          # peer requests each member answered
        self.beats_sent = 0
        self.last_burst: tuple[float, float] | None = None   # first and last send of the latest power-up
        lan.ip_batch([f"addr add {m.address}/24 dev br0" for m in self.members])

        self._udp = in_netns(lan.pid, self._udp_sockets)
        self._zmq = zmq
        self._ctx = peer.zmq_context_in(lan.pid)
        self._reps = []
        for m in self.members if peers else []:
            s = self._ctx.socket(zmq.REP)
            s.setsockopt(zmq.LINGER, 0)
            self._reps.append(s)
        in_netns(lan.pid, lambda: [s.bind(f"tcp://{m.address}:{peer.PEER_PORT}")
                                   for s, m in zip(self._reps, self.members)])
        self._threads = [threading.Thread(target=self._beat_loop, name="studio-beats", daemon=True),
                         threading.Thread(target=self._serve_loop, name="studio-peers", daemon=True)]
        for t in self._threads:
            t.start()

    def _udp_sockets(self) -> list[socket.socket]:
        out = []
        for m in self.members:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((m.address, 0))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(m.address))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
            out.append(s)
        return out

    # -- what a test does ----------------------------------------------------

    def power_up(self, members: list[Member] | None = None) -> tuple[float, float]:
        """These members (all by default) come on together: their first
        heartbeats go out at once, then one a second each. Returns the
        monotonic times of the first and the last of those first heartbeats."""
        members = list(self.members if members is None else members)
        with self._lock:
            first = time.monotonic()
            for m in members:
                self._send(m)
            last = time.monotonic()
            known = {m.index for m in self._on}
            self._on += [m for m in members if m.index not in known]
            self._next = time.monotonic() + self.period
            self.last_burst = (first, last)
        return first, last

    def fall_silent(self, members: list[Member] | None = None) -> float:
        """These members (all by default) send no more heartbeats; the time
        of that."""
        with self._lock:
            gone = {m.index for m in (self.members if members is None else members)}
            self._on = [m for m in self._on if m.index not in gone]
            return time.monotonic()

    def on(self) -> list[Member]:
        with self._lock:
            return list(self._on)

    def by_host_name(self, host_name: str) -> Member | None:
        for m in self.members:
            if m.host_name == host_name:
                return m
        return None

    def close(self) -> None:
        self._stop.set()
        for t in self._threads:
            t.join(5)
        for s in self._reps:
            s.close(0)
        self._ctx.term()
        for s in self._udp:
            s.close()

    # -- inside ----------------------------------------------------------------

    def _send(self, m: Member) -> None:
        try:
            self._udp[m.index].sendto(m.heartbeat, (peer.HEARTBEAT_GROUP, peer.HEARTBEAT_PORT))
            self.beats_sent += 1
        except OSError:
            pass

    def _beat_loop(self) -> None:
        self._next = time.monotonic() + self.period
        while not self._stop.wait(max(0.0, min(self._next - time.monotonic(), 0.2))):
            with self._lock:
                if time.monotonic() < self._next:
                    continue
                self._next = max(self._next + self.period, time.monotonic())
                for m in self._on:
                    self._send(m)

    def _serve_loop(self) -> None:
        zmq = self._zmq
        poller = zmq.Poller()
        for s in self._reps:
            poller.register(s, zmq.POLLIN)
        index = {s: i for i, s in enumerate(self._reps)}
        while not self._stop.is_set():
            if not self._reps:
                self._stop.wait(0.5)
                continue
            for s, _ in poller.poll(100):
                m = self.members[index[s]]
                try:
                    message = s.recv(zmq.NOBLOCK)
                except zmq.Again:
                    continue
                s.send(self._answer(m, message))
                self.requests[m.index] += 1

    @staticmethod
    def _answer(m: Member, message: bytes) -> bytes:
        """The member's forwarder hands the request to its host, which
        answers at once; the forwarder sends the reply back with the
        request's tag, from the member's host name to the requester."""
        try:
            env, pkt = peer.split_message(message)
        except clink.ProtocolError:
            env = peer.Envelope(peer.KIND_PEER, 0, "", "")
            pkt = clink.decode_frame(clink.reply(0, clink.Status.INVALID_PARAMETERS))
        status = clink.Status.OK if env.kind in (peer.KIND_PEER, peer.KIND_PEER_WEB) \
            else clink.Status.INVALID_PARAMETERS
        fields = (clink.string(m.name),) if status == clink.Status.OK else ()
        frame = clink.reply(pkt.src, status, fields, tag=pkt.tag)
        return peer.envelope(peer.KIND_PEER, env.source, m.host_name, frame)


def mac_octets(mac: int) -> str:
    return ":".join(f"{b:02x}" for b in struct.pack(">Q", mac)[2:])
