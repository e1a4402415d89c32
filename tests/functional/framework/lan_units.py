"""Several simulated units on one LAN that have found each other, as the
peer and discovery scenarios start them, and a raw ZeroMQ peer that speaks
to a unit's server socket from inside another unit's namespace."""

from __future__ import annotations

import socket
import threading
import time

from . import clink
from . import peer
from .harness import SimulatedUnit, Testbed, wait_until

DEVICE_ONLINE = ("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)")
DEVICE_OFFLINE = ("NetworkManager", "deviceOffline(QString,int)")


def host_name_of(u: SimulatedUnit) -> str:
    """The unit's network name: bwkex- and the last three octets of its MAC."""
    return "bwkex-" + "".join(u.mac.split(":")[3:])


def ip_number(text: str) -> int:
    return int.from_bytes(bytes(int(o) for o in text.split(".")), "big")


def mirror(observer: SimulatedUnit) -> dict:
    """The observer host's copy of its unit's device table, index -> row."""
    return dict(observer.recorder.devices)


def row_of(observer: SimulatedUnit, other: SimulatedUnit) -> int | None:
    """Where the observer's table keeps the other unit, from the host's mirror."""
    for index, row in mirror(observer).items():
        if index >= 2 and row.host_name == host_name_of(other):
            return index
    return None


def knows(observer: SimulatedUnit, other: SimulatedUnit, name: str) -> bool:
    index = row_of(observer, other)
    return index is not None and mirror(observer)[index].name == name


def start_named(testbed: Testbed, names: list[str], timeout: float = 10,
                real_wire: bool | None = None, args: list[str] = (),
                env: dict | None = None) -> list[SimulatedUnit]:
    """Units started one after the other (the daemon given `args` and `env`), each
    named by its host at once (a unit without a name leaves its row free for
    the next one), then waited for until every host's mirror holds every
    other unit by name."""
    units = []
    for name in names:
        u = testbed.add_unit(real_wire=real_wire)
        u.start(args, env=env)
        answer = u.host.unit_name(name)
        assert answer is not None and answer.status == clink.Status.OK, u.host.transcript()
        units.append(u)
    for observer in units:
        for other, name in zip(units, names):
            if other is observer:
                continue
            assert wait_until(lambda: knows(observer, other, name), timeout), (
                f"{observer.name}'s host never learnt of {name} ({host_name_of(other)}): "
                f"mirror {mirror(observer)}\n{observer.host.transcript()}")
    return units


class RawPeer:
    """A ZeroMQ request socket inside `inside`'s namespace (a unit, or the
    pid of any namespace on the LAN, such as the LAN's own), connected to
    `target`'s server on port 8800: a peer whose messages the test chooses."""

    def __init__(self, inside: SimulatedUnit | int, target: SimulatedUnit):
        import zmq
        self.zmq = zmq
        pid = inside if isinstance(inside, int) else inside.unit.pid
        self.ctx = peer.zmq_context_in(pid)
        self.sock = self.ctx.socket(zmq.REQ)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect(f"tcp://{target.address}:{peer.PEER_PORT}")

    def ask(self, message: bytes, timeout: float = 3.0) -> bytes | None:
        """Sends one message and waits for the answer; None when none came."""
        self.sock.send(message)
        if not self.sock.poll(int(timeout * 1000)):
            return None
        return self.sock.recv()

    def close(self) -> None:
        self.sock.close(0)
        self.ctx.term()


def wait_reply_from(u: SimulatedUnit, src: int, after: int, timeout: float = 5.0):
    """The first reply from unit `src` that reached u's host after the
    first `after` peer replies."""
    return u.host.wait_peer_reply(src=src, timeout=timeout, after=after)


def elapsed_since(t0: float) -> float:
    return time.monotonic() - t0


class HeartbeatListener:
    """Every heartbeat datagram heard on a unit's side of the LAN, with the
    test's monotonic time it arrived and its sender's address."""

    def __init__(self, inside: SimulatedUnit):
        self._rx = inside.unit.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._rx.bind(("", peer.HEARTBEAT_PORT))
        self._rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                            socket.inet_aton(peer.HEARTBEAT_GROUP) + socket.inet_aton(inside.address))
        self._rx.settimeout(0.2)
        self._heard = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._listen, name="heartbeats", daemon=True)

    def _listen(self):
        while not self._stop.is_set():
            try:
                data, (addr, _) = self._rx.recvfrom(512)
            except socket.timeout:
                continue
            self._heard.append((time.monotonic(), addr, peer.parse_heartbeat(data)))

    def beats(self):
        """(time, sender's address, Heartbeat) of each heard so far."""
        return list(self._heard)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(2)
        self._rx.close()
