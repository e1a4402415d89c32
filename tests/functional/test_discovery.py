"""Units find each other by heartbeat and every host is told which units
came and went, with their names, host names, addresses and MACs."""

import logging
import signal
import statistics
import time

from framework import clink, lan_units, studio
from framework.harness import wait_until
from framework.lan_units import (DEVICE_OFFLINE, DEVICE_ONLINE, HeartbeatListener, host_name_of, ip_number,
                                 mirror, row_of)

log = logging.getLogger(__name__)


def test_two_units_tell_their_hosts_of_each_other(testbed):
    a, b = lan_units.start_named(testbed, ["Alpha", "Bravo"])
    for observer, other, name in ((a, b, "Bravo"), (b, a, "Alpha")):
        index = row_of(observer, other)
        assert index == 2, f"{observer.name}: the first peer takes row 2, got {mirror(observer)}"
        online = [r for r in observer.host.calls(*DEVICE_ONLINE) if r.call.args[1] == index]
        assert online, observer.host.transcript()
        assert online[-1].call.args == [name, 2, host_name_of(other), ip_number(other.address),
                                        lan_units.peer.mac_number(other.mac)], \
            f"deviceOnline for the peer: {online[-1].call.args}"


def test_three_units_fill_every_mirror_and_a_stopped_one_leaves_them(testbed):
    a, b, c = lan_units.start_named(testbed, ["Alpha", "Bravo", "Charlie"])
    for observer in (a, b, c):
        names = sorted(r.name for i, r in mirror(observer).items() if i >= 2)
        expected = sorted({"Alpha", "Bravo", "Charlie"} - {mirror(observer)[0].name})
        assert names == expected, f"{observer.name}'s mirror: {mirror(observer)}"

    rows = {observer.name: row_of(observer, c) for observer in (a, b)}
    # Alpha sends its heartbeat at every aging pass, right before the pass:
    # its beats, heard from Bravo's side, mark Alpha's passes.
    with HeartbeatListener(b) as heard:
        time.sleep(1.5)   # long enough to hear Charlie's last heartbeat
        stopped = time.monotonic()
        assert c.stop(5) == 0, "a unit with peers known ends promptly on SIGINT"
        for observer in (a, b):
            offline = observer.host.wait_for(
                lambda r: r.call is not None and (r.call.obj, r.call.signature) == DEVICE_OFFLINE
                and r.call.args == ["Charlie", rows[observer.name]], timeout=10)
            assert offline is not None, observer.host.transcript()
            took = time.monotonic() - stopped
            # Heartbeats come once a second and the fifth aging pass without one removes.
            assert 3.5 <= took <= 8.0, f"{observer.name} reported the stop after {took:.1f} s"
            if observer is a:
                removed_at = time.monotonic() - a.host.now() + offline.t
            assert wait_until(lambda: row_of(observer, c) is None, 2), f"{observer.name}'s mirror: {mirror(observer)}"
        beats = heard.beats()
    last_from_c = max(t for t, addr, _ in beats if addr == c.address and t < removed_at)
    # The removing pass sends its heartbeat in the same instant as the
    # deviceOffline; the two are stamped by different threads here, so either
    # may read first. Passes are a second apart: half a pass of slack counts
    # that pass and never the next.
    passes = [t for t, addr, _ in beats if addr == a.address and last_from_c < t <= removed_at + 0.5]
    assert len(passes) == 5, (f"Alpha removed Charlie at its pass {len(passes)} after Charlie's last "
                              f"heartbeat; passes at {[round(t - last_from_c, 2) for t in passes]} s")
    # Five passes a second apart: more than four seconds, not much over five.
    assert 4.0 <= removed_at - last_from_c <= 5.6, \
        f"Alpha removed Charlie {removed_at - last_from_c:.2f} s after Charlie's last heartbeat"
    assert row_of(a, b) is not None and row_of(b, a) is not None, "the running units stay"


def test_renamed_unit_is_reported_again_at_its_row(testbed):
    a, b = lan_units.start_named(testbed, ["Alpha", "Bravo"])
    index = row_of(b, a)
    after = b.host.now()
    assert a.host.unit_name("Studio A").status == 0
    renamed = b.host.wait_for(
        lambda r: r.call is not None and (r.call.obj, r.call.signature) == DEVICE_ONLINE
        and r.call.args[0] == "Studio A", timeout=5, after=after)
    assert renamed is not None, b.host.transcript()
    assert renamed.call.args[1:3] == [index, host_name_of(a)], "same row, same host name"
    assert not b.host.calls(*DEVICE_OFFLINE), "a rename is no departure"


def test_unit_ends_promptly_with_a_request_queued_for_a_vanished_peer(testbed):
    a, b = lan_units.start_named(testbed, ["Alpha", "Bravo"])
    index = row_of(a, b)
    b.daemon.signal(signal.SIGKILL)
    assert b.daemon.wait(5) is not None
    # The request waits in the socket for a server that is gone.
    a.host.request(lan_units.clink.build_method_call("RemoteApi", "displayedTimecode()", dest=index))
    time.sleep(0.3)
    a.daemon.signal(signal.SIGINT)
    rc = a.daemon.wait(5)
    assert rc == 0, f"exit status {rc} (None: still running 5 s after SIGINT)"
    assert a.unit.listening() == [], "sockets left open after SIGINT"


def test_heartbeats_are_heard_about_once_a_second(testbed):
    a, b = lan_units.start_named(testbed, ["Alpha", "Bravo"])
    with HeartbeatListener(a) as heard:
        time.sleep(4.5)
        seen = [(t, beat) for t, addr, beat in heard.beats() if addr == b.address]
    assert 3 <= len(seen) <= 6, f"{len(seen)} heartbeats from {b.name} in 4.5 s"
    gaps = [later[0] - earlier[0] for earlier, later in zip(seen, seen[1:])]
    # One every second tick of 500 ms: a tick may come a poll time-out late,
    # so a gap is about a second, never a second and a half.
    assert 0.8 <= statistics.median(gaps) <= 1.2, f"gaps between heartbeats: {gaps}"
    assert min(gaps) >= 0.6, f"gaps between heartbeats: {gaps}"
    beat = seen[-1][1]
    assert (beat.name, beat.host_name, beat.ip, beat.mask, beat.mac) == (
        "Bravo", host_name_of(b), b.address, "255.255.255.0", lan_units.peer.mac_number(b.mac))


def test_ten_unnamed_units_each_keep_a_row_and_are_reached_there(testbed):
    """At a studio's power-up every unit beats with an empty name until its
    host names it: each keeps a row of its own, reported once."""
    u = testbed.add_unit()
    u.start()
    s = studio.Studio(testbed.lan, count=10)
    try:
        for m in s.members:
            m.name = ""
        after = u.host.now()
        s.power_up()
        powered = time.monotonic()

        def peers():
            return {i: r for i, r in mirror(u).items() if i >= 2}

        assert wait_until(lambda: len(peers()) == 10, 5), f"rows {peers()}\n{u.host.transcript()[-3000:]}"
        time.sleep(max(0.0, powered + 3.0 - time.monotonic()))   # three heartbeats each
        reports = [r for r in u.host.calls(*DEVICE_ONLINE) if r.t > after and r.call.args[1] >= 2]
        log.info(f"ten unnamed units: {len(reports)} deviceOnline in 3 s, rows "
                 f"{sorted({r.call.args[1] for r in reports})}")
        assert sorted(r.call.args[1] for r in reports) == list(range(2, 12)), \
            f"each unit reported once in a row of its own: {[r.call.args for r in reports]}"
        assert {r.call.args[2] for r in reports} == {m.host_name for m in s.members}
        assert all(r.call.args[0] == "" for r in reports)

        for row in range(2, 12):
            member = s.by_host_name(peers()[row].host_name)
            before = len(u.host.peer_replies)
            u.host.request(clink.build_method_call("RemoteApi", "displayedTimecode()", dest=row, tag=row))
            reply = u.host.wait_peer_reply(src=row, timeout=5, after=before)
            assert reply is not None and reply.status == clink.Status.OK, f"row {row}\n{u.host.transcript()[-2000:]}"
            assert s.requests[member.index] == 1, f"row {row}'s request reached {s.requests}, not {member.host_name}"
        assert sum(s.requests) == 10

        log.info("one of them is named by its host")
        row = row_of_host(u, s.members[3].host_name)
        after = u.host.now()
        s.members[3].name = "Cart D"
        named = u.host.wait_for(lambda r: r.call is not None and (r.call.obj, r.call.signature) == DEVICE_ONLINE
                                and r.call.args[0] == "Cart D", timeout=3, after=after)
        assert named is not None, u.host.transcript()[-2000:]
        assert named.call.args[1:3] == [row, s.members[3].host_name], "named, the unit stays in its row"
        assert not u.host.calls(*DEVICE_OFFLINE), "no unit went"
    finally:
        s.close()


def row_of_host(u, host_name: str) -> int | None:
    for index, row in mirror(u).items():
        if index >= 2 and row.host_name == host_name:
            return index
    return None
