"""Requests that one unit's host addresses to another unit: carried there,
handed to that host under the requester's row, and answered back; every
refusal and time-out answered with its status; malformed messages from a
peer answered without stopping the unit."""

import struct
import time

import pytest

from framework import clink
from framework import lan_units
from framework import peer
from framework.clink import PacketClass, Status
from framework.hostsim import Silent
from framework.lan_units import host_name_of, row_of

TIMECODE = ("RemoteApi", "displayedTimecode()")


@pytest.fixture
def pair(testbed):
    return lan_units.start_named(testbed, ["Alpha", "Bravo"])


def requests_from(u, src):
    """Requests that reached u's host from unit `src`."""
    return [r for r in u.host.received() if r.packet.src == src and r.packet.cls != PacketClass.REPLY]


def test_request_reaches_the_other_host_and_its_reply_comes_back(pair):
    a, b = pair
    b_row, a_row = row_of(a, b), row_of(b, a)
    before = len(a.host.peer_replies)
    request = clink.build_method_call(*TIMECODE, dest=b_row, tag=0x5D)
    a.host.request(request)

    got = b.host.wait_for(lambda r: r.packet.src == a_row and r.call is not None, timeout=3)
    assert got is not None, b.host.transcript()
    p = got.packet
    assert (p.dest, p.src, p.tag) == (0, a_row, 0), f"the request as {b.name}'s host sees it: {p.describe()}"
    assert got.check_ok, "the check bytes are computed anew for the new source"
    assert (got.call.obj, got.call.signature) == TIMECODE
    assert got.raw[4:-2] == request[4:-2], "the request's content is carried unchanged"

    reply = lan_units.wait_reply_from(a, b_row, before, timeout=3)
    assert reply is not None, a.host.transcript()
    assert (reply.dest, reply.src, reply.tag, reply.status) == (0, b_row, 0, Status.OK)
    # The reply as the peer host wrote it, readdressed only.
    answer = [r for r in b.host.sent() if r.packet and r.packet.cls == PacketClass.REPLY
              and r.packet.dest == a_row][-1]
    assert reply.raw[5:-2] == answer.raw[5:-2]


def test_requests_go_both_ways_in_turn(pair):
    a, b = pair
    for asker, other in ((a, b), (b, a), (a, b)):
        row = row_of(asker, other)
        before = len(asker.host.peer_replies)
        asker.host.request(clink.build_method_call(*TIMECODE, dest=row))
        reply = lan_units.wait_reply_from(asker, row, before, timeout=3)
        assert reply is not None and reply.status == Status.OK, asker.host.transcript()


def test_silent_peer_host_is_answered_with_no_response_after_about_a_second(pair):
    a, b = pair
    b_row, a_row = row_of(a, b), row_of(b, a)
    b.host.on(lambda r: r.packet.src == a_row, Silent())
    before = len(a.host.peer_replies)
    sent_at = time.monotonic()
    a.host.request(clink.build_method_call(*TIMECODE, dest=b_row))
    reply = lan_units.wait_reply_from(a, b_row, before, timeout=4)
    took = time.monotonic() - sent_at
    assert reply is not None, a.host.transcript()
    assert (reply.src, reply.tag, reply.status) == (b_row, 0, Status.NO_RESPONSE)
    assert reply.raw == clink.reply(0, Status.NO_RESPONSE, src=b_row, tag=0)
    # The peer's own 1.0-s deadline answers, well before the requester's 1.9 s.
    assert 0.8 <= took <= 1.8, f"NoResponse after {took:.2f} s"
    time.sleep(1.2)
    assert len(a.host.peer_replies) == before + 1, "one answer per request"


def test_request_to_a_vanished_unit_times_out(pair):
    a, b = pair
    b_row = row_of(a, b)
    b.daemon.kill()
    before = len(a.host.peer_replies)
    sent_at = time.monotonic()
    a.host.request(clink.build_method_call(*TIMECODE, dest=b_row))
    reply = lan_units.wait_reply_from(a, b_row, before, timeout=4)
    took = time.monotonic() - sent_at
    assert reply is not None and reply.status == Status.NO_RESPONSE, a.host.transcript()
    assert 1.7 <= took <= 2.8, f"the remote deadline answered after {took:.2f} s"


@pytest.mark.parametrize("dest, status", [
    (128, Status.INVALID_PARAMETERS),   # no row 128
    (9, Status.INVALID_PARAMETERS),     # beyond the table
    (129, Status.FAILURE),              # row 1, the web front end, has no socket
])
def test_host_request_to_no_reachable_unit_is_refused(unit, dest, status):
    unit.start()
    unit.host.request(clink.build_method_call(*TIMECODE, dest=dest, tag=0x17))
    reply = unit.host.wait_peer_reply(src=dest, timeout=3)
    assert reply is not None, unit.host.transcript()
    assert (reply.dest, reply.src, reply.tag, reply.status) == (0, dest, 0x17, status)


def test_host_request_through_the_other_kind_is_refused_by_the_peer(pair):
    a, b = pair
    b_row = row_of(a, b)
    before = len(a.host.peer_replies)
    a.host.request(clink.build_method_call(*TIMECODE, dest=b_row + 128))
    reply = lan_units.wait_reply_from(a, b_row, before, timeout=3)
    assert reply is not None, a.host.transcript()
    # The peer refuses kind 4 with InvalidParameters; a kind-4 answer is no
    # reply kind, so the requester's host is told Failure, from the peer's row.
    assert (reply.src, reply.tag, reply.status) == (b_row, 0, Status.FAILURE)
    assert not requests_from(b, row_of(b, a) + 128) and not requests_from(b, row_of(b, a))


def peer_request(kind: int, source: str, dest: str, tag: int = 0x2B) -> bytes:
    frame = clink.build_method_call(*TIMECODE, tag=tag)
    return peer.envelope(kind, dest, source, frame)


def status_message(kind: int, dest: str, source: str, status: int, tag: int, src: int = 0) -> bytes:
    return peer.envelope(kind, dest, source, clink.reply(0, status, src=src, tag=tag))


def test_kind_4_request_is_refused_with_invalid_parameters(pair):
    a, b = pair
    raw = lan_units.RawPeer(a, b)
    try:
        answer = raw.ask(peer_request(4, host_name_of(a), host_name_of(b)))
    finally:
        raw.close()
    assert answer == status_message(4, host_name_of(a), host_name_of(b), Status.INVALID_PARAMETERS, 0x2B), \
        clink.hexdump(answer or b"")
    time.sleep(0.3)
    assert not requests_from(b, row_of(b, a)), "the host never sees a refused request"


def test_request_from_an_unheard_unit_is_busy(pair):
    a, b = pair
    raw = lan_units.RawPeer(a, b)
    try:
        answer = raw.ask(peer_request(3, "bwkex-ffffff", host_name_of(b)))
    finally:
        raw.close()
    assert answer == status_message(3, "bwkex-ffffff", host_name_of(b), Status.BUSY, 0x2B)


def test_request_under_a_units_name_from_another_address_is_busy(testbed, pair):
    a, b = pair
    a_row = row_of(b, a)
    # The LAN's own namespace: an address on the subnet that no unit beats from.
    outsider = lan_units.RawPeer(testbed.lan.pid, b)
    try:
        answer = outsider.ask(peer_request(3, host_name_of(a), host_name_of(b)))
    finally:
        outsider.close()
    assert answer == status_message(3, host_name_of(a), host_name_of(b), Status.BUSY, 0x2B), \
        clink.hexdump(answer or b"")
    time.sleep(0.3)
    assert not requests_from(b, a_row), "a request under another unit's name reached the host"

    # The same request from the unit's own address is taken.
    raw = lan_units.RawPeer(a, b)
    try:
        answer = raw.ask(peer_request(3, host_name_of(a), host_name_of(b), tag=0x2C))
    finally:
        raw.close()
    assert answer is not None
    env, packet = peer.split_message(answer)
    assert (packet.src, packet.tag, packet.status) == (0, 0x2C, Status.OK), packet.describe()
    assert len(requests_from(b, a_row)) == 1


def test_kind_5_request_reaches_the_host_from_row_plus_128(pair):
    a, b = pair
    a_row = row_of(b, a)
    raw = lan_units.RawPeer(a, b)
    try:
        answer = raw.ask(peer_request(5, host_name_of(a), host_name_of(b), tag=0x44))
    finally:
        raw.close()
    assert answer is not None
    env, packet = peer.split_message(answer)
    # The host's reply to id 130 and up goes back with kind 4.
    assert (env.kind, env.destination, env.source) == (4, host_name_of(a), host_name_of(b))
    # As the host wrote it, with the requester's tag back in place.
    assert (packet.dest, packet.src, packet.tag, packet.status) == (a_row + 128, 0, 0x44, Status.OK)
    got = requests_from(b, a_row + 128)
    assert got and got[-1].packet.tag == 0 and got[-1].check_ok


def malformed_messages(source: str, dest: str) -> dict:
    good = peer_request(3, source, dest)
    beyond = bytearray(good)
    struct.pack_into("<H", beyond, 4, len(good) + 20)
    oversize = bytearray(good + b"\x00" * (600 - len(good)))
    struct.pack_into("<H", oversize, 4, 600)
    inner = bytearray(good)
    inner[72 + 4] = 0xF0        # the frame claims more than the message holds
    return {
        "empty": b"",
        "two bytes": b"BW",
        "envelope only": good[:72],
        "envelope and part of a header": good[:76],
        "length beyond the bytes sent": bytes(beyond),
        "length beyond 512": bytes(oversize),
        "frame length beyond the message": bytes(inner),
    }


def test_malformed_peer_messages_are_all_answered_and_the_unit_serves_on(pair):
    a, b = pair
    a_row = row_of(b, a)
    raw = lan_units.RawPeer(a, b)
    try:
        for what, message in malformed_messages(host_name_of(a), host_name_of(b)).items():
            answer = raw.ask(message)
            assert answer is not None, f"{what}: no answer, the server socket would be stuck"
            assert len(answer) == 82, f"{what}: {clink.hexdump(answer)}"
            assert struct.unpack_from("<H", answer, 4)[0] == 82
            frame = answer[72:]
            assert clink.check_ok(frame), f"{what}: {clink.hexdump(frame)}"
            p = clink.decode_frame(frame)
            assert (p.cls, p.status) == (PacketClass.REPLY, Status.INVALID_PARAMETERS), f"{what}: {p.describe()}"
            assert peer.split_message(answer)[0].source == host_name_of(b)
        answer = raw.ask(peer_request(3, host_name_of(a), host_name_of(b), tag=0x61))
        assert answer is not None
        env, p = peer.split_message(answer)
        assert (p.status, p.tag, p.dest) == (Status.OK, 0x61, a_row), "a good request is still served"
    finally:
        raw.close()
    assert len(requests_from(b, a_row)) == 1, "only the good request reached the host"
    assert b.daemon.running()
    before = len(a.host.peer_replies)
    a.host.request(clink.build_method_call(*TIMECODE, dest=row_of(a, b)))
    assert lan_units.wait_reply_from(a, row_of(a, b), before, timeout=3) is not None
