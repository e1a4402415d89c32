"""What piles up over a year of uptime: peers that lose power without
closing their connections, a file-sharing restart that takes seconds, and a
descriptor table run dry from the LAN. The daemon lets go of what is dead,
keeps its heartbeat and pages going, and never spins.

TCP keepalive is shortened with FORWARDER_TCP_KEEPALIVE ("idle,interval,
count" in seconds), so a dead connection goes within seconds instead of the
production 60 + 3 x 10 s. The figures each scenario measures are logged
(pytest --log-cli-level=INFO shows them)."""

from __future__ import annotations

import logging
import os
import resource
import signal
import socket
import statistics
import threading
import time
from pathlib import Path

import pytest

from framework import clink
from framework import lan_units
from framework import peer
from framework import sandbox
from framework import webserver
from framework.clink import Status
from framework.harness import SimulatedUnit, wait_until
from framework.hostsim import Late, calls
from framework.lan_units import DEVICE_OFFLINE, HeartbeatListener, host_name_of, row_of
from framework.netadmin import send_settings

log = logging.getLogger(__name__)

TIMECODE = ("RemoteApi", "displayedTimecode()")
# Dead after 1 s idle and two unanswered probes a second apart: about 3 s.
SHORT_KEEPALIVE = {"FORWARDER_TCP_KEEPALIVE": "1,1,2"}
KEEPALIVE_BOUND = 8.0     # more than twice what the shortened keepalive takes
ESTABLISHED = "01"
UNHEARD = "bwkex-ffffff"
SAMBA = "/etc/init.d/S91smb"


def connections_to_port(u: SimulatedUnit, port: int, state: str = ESTABLISHED) -> list[str]:
    """Remote addresses of the unit's TCP connections on its local `port` in
    that state, as ss lists them inside the unit."""
    found = []
    for line in Path(f"/proc/{u.unit.pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, remote, st = fields[1], fields[2], fields[3]
        if st == state and int(local.split(":")[1], 16) == port:
            addr = bytes.fromhex(remote.split(":")[0])
            found.append(socket.inet_ntoa(addr[::-1]))
    return found


def descriptors(u: SimulatedUnit) -> int:
    return len(os.listdir(f"/proc/{u.daemon.pid}/fd"))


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


def unheard_request(target: SimulatedUnit, tag: int) -> bytes:
    """A request from a unit the target has never heard: its forwarder
    answers Busy itself, so the exchange needs no host."""
    return peer.envelope(peer.KIND_PEER, host_name_of(target), UNHEARD,
                         clink.build_method_call(*TIMECODE, tag=tag))


def busy_answer(target: SimulatedUnit, tag: int) -> bytes:
    return peer.envelope(peer.KIND_PEER, UNHEARD, host_name_of(target), clink.reply(0, Status.BUSY, tag=tag))


def timed_page(u: SimulatedUnit, path: str = "tmcode", timeout: float = 10.0) -> float:
    """Seconds a page took, read straight from the daemon's FastCGI socket;
    it must have come with its body."""
    t0 = time.monotonic()
    r = webserver.fastcgi_get(u.unit, webserver.PREFIX + path, timeout=timeout)
    took = time.monotonic() - t0
    assert (r.app_status, r.protocol_status) == (0, 0) and len(r.stdout) > 0, r
    return took


class Peers:
    """`count` ZeroMQ request sockets inside `inside`'s namespace, each
    connected to the target's port 8800 and through one exchange with it:
    one established connection each on the target's side."""

    def __init__(self, inside: SimulatedUnit, target: SimulatedUnit, count: int):
        import zmq
        self.ctx = peer.zmq_context_in(inside.unit.pid)
        self.socks = []
        for _ in range(count):
            s = self.ctx.socket(zmq.REQ)
            s.setsockopt(zmq.LINGER, 0)
            s.connect(f"tcp://{target.address}:{peer.PEER_PORT}")
            self.socks.append(s)
        for i, s in enumerate(self.socks):
            tag = 0x40 + i
            s.send(unheard_request(target, tag))
            assert s.poll(3000), f"peer {i} got no answer from {target.name}"
            answer = s.recv()
            assert answer == busy_answer(target, tag), clink.hexdump(answer)

    def close(self) -> None:
        for s in self.socks:
            s.close(0)
        self.socks = []
        if self.ctx is not None:
            self.ctx.term()
            self.ctx = None


def cut_link(testbed, u: SimulatedUnit) -> None:
    """The unit's cable pulled on the LAN's side: nothing it sends arrives
    any more, its FIN included, and nothing reaches it."""
    testbed.lan.ip_batch([f"link set v{u.unit.index} down"])


def test_peers_that_vanish_while_idle_are_let_go_within_the_keepalive(testbed):
    a = testbed.add_unit()
    a.start(env=SHORT_KEEPALIVE)
    b = testbed.add_unit()     # the peers' side of the LAN: a namespace, no daemon
    assert a.unit.wait_listening(peer.PEER_PORT, "tcp", 5)
    time.sleep(0.6)            # the start-up's sockets settle
    at_rest = descriptors(a)

    n = 20
    peers = Peers(b, a, n)
    try:
        assert wait_until(lambda: connections_to_port(a, peer.PEER_PORT).count(b.address) == n, 3), \
            connections_to_port(a, peer.PEER_PORT)
        with_peers = descriptors(a)
        log.info(f"{n} peers connected: {with_peers} descriptors, {at_rest} at rest")
        assert with_peers >= at_rest + n, "each connection holds a descriptor"
        # Every answer acknowledged (a delayed ACK takes up to 40 ms): the
        # connections are idle, as a peer's are between its requests.
        time.sleep(0.3)

        log.info("the peers' link is cut, then they go as a killed process's sockets do, their FINs lost")
        cut_link(testbed, b)
        cut = time.monotonic()
        peers.close()
        assert wait_until(lambda: b.address not in connections_to_port(a, peer.PEER_PORT), KEEPALIVE_BOUND), \
            f"{connections_to_port(a, peer.PEER_PORT).count(b.address)} dead connections still established " \
            f"{KEEPALIVE_BOUND:.0f} s after the cut (keepalive {SHORT_KEEPALIVE})"
        gone = time.monotonic() - cut
        assert wait_until(lambda: descriptors(a) <= at_rest, 3), \
            f"{descriptors(a)} descriptors after the peers went, {at_rest} before they came"
        log.info(f"all {n} dead connections let go {gone:.1f} s after the cut; {descriptors(a)} descriptors")
    finally:
        peers.close()

    log.info("a new peer is served as before")
    raw = lan_units.RawPeer(testbed.lan.pid, a)
    try:
        assert raw.ask(unheard_request(a, 0x77)) == busy_answer(a, 0x77)
    finally:
        raw.close()


def test_a_peer_that_vanishes_while_its_answer_is_on_the_way_is_let_go_within_the_keepalive(testbed):
    """Keepalive alone would leave this connection retransmitting the answer
    for about 15 minutes; the retransmission bound ends it in as long."""
    a, b = lan_units.start_named(testbed, ["Alpha", "Bravo"], env=SHORT_KEEPALIVE)
    row = row_of(b, a)
    # Alpha's host answers late, so Alpha's forwarder sends the answer after
    # Bravo has gone: the connection then holds data the peer never acknowledges.
    a.host.on(calls(*TIMECODE), Late(0.5), times=1)
    b.host.request(clink.build_method_call(*TIMECODE, dest=row, tag=0x21))
    assert a.host.wait_call(*TIMECODE, timeout=3) is not None, a.host.transcript()
    assert b.address in connections_to_port(a, peer.PEER_PORT)

    log.info("Bravo loses its cable and power while Alpha's host prepares the answer")
    cut_link(testbed, b)
    b.daemon.signal(signal.SIGKILL)
    assert b.daemon.wait(5) is not None
    cut = time.monotonic()
    let_go = wait_until(lambda: b.address not in connections_to_port(a, peer.PEER_PORT), KEEPALIVE_BOUND)
    log.info(f"Bravo's connection at Alpha {'let go' if let_go else 'still established'} "
             f"{time.monotonic() - cut:.1f} s after the cut")
    assert let_go, f"Bravo's dead connection still established {KEEPALIVE_BOUND:.0f} s after the cut"


def test_a_samba_restart_of_seven_seconds_leaves_heartbeats_and_pages_going(testbed):
    a, b = lan_units.start_named(testbed, ["Alpha", "Bravo"])
    a.unit.stub_then(SAMBA, "sleep 7")
    after = b.host.now()
    with HeartbeatListener(b) as heard:
        time.sleep(1.2)    # a heartbeat before the programs, so the first gap is bounded
        log.info("Alpha's host gives it an account: deluser, adduser, then the restart that sleeps 7 s")
        send_settings(a, [(7, "operator"), (8, webserver.password_pair("operator", "open sesame"))])
        assert wait_until(lambda: a.unit.pids_of("S91smb"), 5), \
            f"the restart never started: {a.unit.command_lines()}"
        started = time.monotonic()
        latencies = []
        while a.unit.pids_of("S91smb") and time.monotonic() - started < 15:
            latencies.append(timed_page(a))
            time.sleep(0.25)
        ended = time.monotonic()
        time.sleep(1.2)    # a heartbeat after the restart, so the last gap is bounded
        beats = [t for t, addr, _ in heard.beats() if addr == a.address]
    log.info(f"the restart ran {ended - started:.1f} s; {len(latencies)} pages meanwhile, "
             f"median {1000 * statistics.median(latencies):.0f} ms, slowest {1000 * max(latencies):.0f} ms")
    assert ended - started >= 6, f"the restart ended after {ended - started:.1f} s"
    assert max(latencies) < 1.0, f"a page took {max(latencies):.1f} s during the restart"

    gaps = [later - earlier for earlier, later in zip(beats, beats[1:])]
    log.info(f"Alpha's heartbeats from before to after the restart: {len(beats)}, longest gap {max(gaps):.2f} s")
    assert max(gaps) < 2.0, f"heartbeat gaps {[round(g, 2) for g in gaps]}"
    offline = [r for r in b.host.calls(*DEVICE_OFFLINE) if r.t > after]
    assert not offline, f"Bravo's host was told Alpha went: {offline[0].text()}"
    assert [c.argv for c in a.unit.commands()][-1] == [SAMBA, "restart"], a.unit.command_lines()


class Flood:
    """TCP connections opened to the unit's port 8800 from the LAN's own
    namespace, one every `pace` seconds, each kept open, until stopped: a
    studio's worth of dead peers at once. Counts those taken and refused."""

    def __init__(self, testbed, target: SimulatedUnit, pace: float = 0.01, most: int = 600):
        self.lan_pid, self.address, self.pace, self.most = testbed.lan.pid, target.address, pace, most
        self.conns: list[socket.socket] = []
        self.refused = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="flood", daemon=True)

    def _run(self) -> None:
        for _ in range(self.most):
            if self._stop.is_set():
                return
            s = sandbox.socket_in_netns(self.lan_pid, socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(0.5)
            try:
                s.connect((self.address, peer.PEER_PORT))
                self.conns.append(s)
            except OSError:
                s.close()
                self.refused += 1
            self._stop.wait(self.pace)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)
        for s in self.conns:
            s.close()


EMULATED = pytest.mark.skipif(bool(sandbox.forwarder_launcher()),
                              reason="an emulator holds descriptors of its own under the daemon's limit")


def short_of_descriptors(testbed, peers: int, spare: int = 40):
    """A started unit with `peers` peers connected and exchanging from a
    second namespace, its descriptor limit lowered to what it holds plus
    `spare`. Returns the unit, the peers and the limit."""
    a = testbed.add_unit()
    a.start()
    b = testbed.add_unit()
    assert a.unit.wait_listening(peer.PEER_PORT, "tcp", 5)
    assert a.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5)
    timed_page(a)
    time.sleep(0.6)
    connected = Peers(b, a, peers)
    at_rest = descriptors(a)
    limit = at_rest + spare
    _, hard = resource.prlimit(a.daemon.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(a.daemon.pid, resource.RLIMIT_NOFILE, (limit, hard))
    log.info(f"the daemon's descriptor limit lowered to {limit} ({at_rest} in use, {peers} peers among them)")
    return a, b, connected, limit


@EMULATED
def test_an_exhausted_descriptor_table_does_not_spin_and_serves_again_once_freed(testbed):
    a, b, peers, limit = short_of_descriptors(testbed, 4)
    try:
        with Flood(testbed, a) as flood:
            assert wait_until(lambda: flood.refused, 5), \
                f"{len(flood.conns)} connections taken, none refused; {descriptors(a)} descriptors"
            log.info(f"refused after {len(flood.conns)} connections; the daemon holds {descriptors(a)} "
                     f"descriptors of {limit}")
            share = busy_share(a.daemon.pid, 3.0)
            pages = []
            for _ in range(3):
                try:
                    pages.append(f"{1000 * timed_page(a, timeout=2):.0f} ms")
                except (OSError, AssertionError) as e:
                    pages.append(f"none ({type(e).__name__})")
            log.info(f"under the flood for 3 s: daemon CPU {100 * share:.1f} % of one core; "
                     f"{len(flood.conns)} taken, {flood.refused} refused; pages: {', '.join(pages)}")
            assert share < 0.25, f"the daemon used {100 * share:.0f} % of a core with its descriptors exhausted"

        # After the listener's rest (5 s, or 10 s when the flood made it stop twice).
        assert wait_until(lambda: PEER_LISTENING in listening_ports(a), 15), \
            f"port 8800 not listening again with {descriptors(a)} descriptors held"
        for i, s in enumerate(peers.socks):
            s.send(unheard_request(a, 0x60 + i))
            assert s.poll(3000) and s.recv() == busy_answer(a, 0x60 + i), f"peer {i} no longer answered"
    finally:
        peers.close()
    raw = lan_units.RawPeer(testbed.lan.pid, a)
    try:
        assert raw.ask(unheard_request(a, 0x78)) == busy_answer(a, 0x78), "no answer to a new peer once freed"
    finally:
        raw.close()
    took = timed_page(a)
    log.info(f"once freed: the peers answered, a page in {1000 * took:.0f} ms; {descriptors(a)} descriptors")
    assert a.daemon.running()


@EMULATED
def test_a_stopped_listener_rests_instead_of_stopping_and_listening_in_turn(testbed):
    a, b, peers, limit = short_of_descriptors(testbed, 4)
    try:
        with Flood(testbed, a) as flood:
            assert wait_until(lambda: flood.refused, 5), f"{len(flood.conns)} connections taken, none refused"
            # Stopping ends the connections the listener took, which frees their
            # descriptors at once; it still rests for its 5 s under the flood.
            log.info("the listener stopped: it must stay stopped for its rest")
            samples = []
            for _ in range(25):
                samples.append(PEER_LISTENING in listening_ports(a))
                time.sleep(0.1)
            assert not any(samples), f"listening again during its rest: {samples}"
        assert wait_until(lambda: PEER_LISTENING in listening_ports(a), 12), "not listening again after its rest"
    finally:
        peers.close()


PEER_LISTENING = ("tcp", peer.PEER_PORT)


def listening_ports(u: SimulatedUnit) -> set[tuple[str, int]]:
    return {(proto, port) for proto, _, port in u.unit.listening() if proto.startswith("tcp")}
