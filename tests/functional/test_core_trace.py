"""The verbose trace, end to end: with any argument the daemon prints every
packet it takes from its host and writes to it, and every message it sends
to or takes from a peer, as the bytes that travelled; without one it prints
none of them, and what the hosts see is the same either way."""

import logging

import pytest

from framework import clink
from framework import lan_units
from framework.clink import PacketClass, Status
from framework.harness import wait_until
from framework.hostsim import Silent
from framework.lan_units import host_name_of, row_of
from framework.netadmin import daemon_stdout

log = logging.getLogger(__name__)

TIMECODE = ("RemoteApi", "displayedTimecode()")
# What begins every trace line, and nothing else the daemon prints.
TRACE_TAGS = ("<< S ", "<< SS ", ">>> ", ">> S ", "onSerialEvent >> TCP ", "onZmqServerEvent ", "TCP >> TCP ")


def packet_line(tag: str, frame: bytes) -> str:
    return f"{tag} {clink.hexdump(frame)}\n"


def envelope_line(tag: str, length: int, to: str, source: str, frame: bytes) -> str:
    return f"{tag} kind 3 length {length} to {to} from {source}: {clink.hexdump(frame)}\n"


def trace_lines(u) -> list[str]:
    return [line for line in daemon_stdout(u).splitlines(keepends=True) if line.startswith(TRACE_TAGS)]


def shows(u, lines: list[str], timeout: float = 3) -> bool:
    return wait_until(lambda: all(line in daemon_stdout(u) for line in lines), timeout)


@pytest.mark.parametrize("args", [["-v"], []], ids=["verbose", "quiet"])
def test_trace_shows_host_and_peer_packets_only_when_verbose(testbed, args):
    a, b = lan_units.start_named(testbed, ["Alpha", "Bravo"], args=args)
    a_name, b_name = host_name_of(a), host_name_of(b)
    b_row, a_row = row_of(a, b), row_of(b, a)
    expected = {a.name: [], b.name: []}

    log.info("a command for the unit itself: taken, handed to the forwarder, answered")
    command = clink.network_info(6)
    answer = a.host.network_info(6)
    assert answer is not None and answer.status == Status.OK, a.host.transcript()
    expected[a.name] += [packet_line("<< S", command), packet_line("<< SS", command),
                         packet_line(">>>", answer.raw)]

    log.info("a request to the other unit, its host's answer carried back")
    before = len(a.host.peer_replies)
    request = clink.build_method_call(*TIMECODE, dest=b_row, tag=0x5D)
    a.host.request(request)
    at_b = b.host.wait_for(lambda r: r.packet.src == a_row and r.call is not None, timeout=3)
    assert at_b is not None, b.host.transcript()
    reply = lan_units.wait_reply_from(a, b_row, before, timeout=3)
    assert reply is not None and reply.status == Status.OK, a.host.transcript()
    answer_at_b = [r for r in b.host.sent() if r.packet and r.packet.cls == PacketClass.REPLY
                   and r.packet.dest == a_row][-1]
    expected[a.name] += [packet_line("<< S", request),
                         envelope_line("onSerialEvent >> TCP", 72 + len(request), b_name, a_name, request),
                         packet_line(">>>", reply.raw)]
    expected[b.name] += [envelope_line("onZmqServerEvent", 72 + len(at_b.raw), b_name, a_name, at_b.raw),
                         packet_line(">>>", at_b.raw), packet_line("<< S", answer_at_b.raw),
                         envelope_line("onSerialEvent >> TCP", 72 + len(answer_at_b.raw), a_name, b_name,
                                       answer_at_b.raw)]

    log.info("a request the other host leaves unanswered: the peer's status reply at its deadline")
    b.host.on(lambda r: r.packet.src == a_row, Silent(), times=1)
    before = len(a.host.peer_replies)
    silent = clink.build_method_call(*TIMECODE, dest=b_row, tag=0x5E)
    a.host.request(silent)
    late = lan_units.wait_reply_from(a, b_row, before, timeout=4)
    assert late is not None and late.status == Status.NO_RESPONSE, a.host.transcript()
    # The requester's own tag for its second request, the one the peer saved.
    status = clink.reply(0, Status.NO_RESPONSE, src=a_row, tag=2)
    expected[b.name] += [envelope_line("TCP >> TCP", 72 + len(status), a_name, b_name, status)]
    expected[a.name] += [packet_line(">>>", late.raw)]

    for u in (a, b):
        if args:
            assert shows(u, expected[u.name]), (
                f"{u.name}'s trace lacks lines:\n"
                + "".join(line for line in expected[u.name] if line not in daemon_stdout(u))
                + f"--- its standard output:\n{daemon_stdout(u)}")
        else:
            assert trace_lines(u) == [], f"{u.name} traced without an argument:\n{''.join(trace_lines(u))}"
