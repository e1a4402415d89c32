"""A full studio: 126 other units on the LAN, as many as the device table
holds beside the unit itself and the web front end, on the real wire
(framework/studio.py, framework/wire.py). The table fills, a 127th unit
finds no row, the host's mirror matches the table row by row, requests
reach every row and come back, /devtbl shows whole rows up to the page
limit, and a studio that falls silent is reported offline about five
seconds later."""

import json
import logging
import time

import pytest

from framework import clink, sandbox, studio, webserver
from framework.harness import wait_until
from framework.lan_units import DEVICE_OFFLINE, DEVICE_ONLINE, ip_number, mirror
from framework.netadmin import OK_REPLY
from framework.wire import RATE

log = logging.getLogger(__name__)

pytestmark = pytest.mark.skipif(bool(sandbox.forwarder_launcher()),
                                reason="the real wire is preloaded into a daemon built for this machine")

TIMECODE = ("RemoteApi", "displayedTimecode()")
SET_NET_CONFIG = ("Dezuro", "setNetConfig(QString,QString,QString,bool)")
PAGE_LIMIT = 1008


def peers(u) -> dict:
    return {i: r for i, r in mirror(u).items() if i >= 2}


@pytest.fixture
def full_studio(testbed):
    """A unit on the real wire whose table the studio's 126 units have
    filled, in the order of their first heartbeats, and a 127th unit that is
    still off."""
    u = testbed.add_unit(real_wire=True)
    u.start()
    assert wait_until(lambda: any(r.call.args[1] == 0 and r.call.args[3] != 0
                                  for r in u.host.calls(*DEVICE_ONLINE)), 10), u.host.transcript()
    s = studio.Studio(testbed.lan, count=studio.CAPACITY + 1)
    try:
        s.power_up(s.members[:studio.CAPACITY])
        assert wait_until(lambda: len(peers(u)) == studio.CAPACITY, 30), \
            f"{len(peers(u))} rows mirrored\n{u.host.transcript()[-3000:]}"
        yield u, s
    finally:
        s.close()


def test_full_table_is_mirrored_row_by_row_and_a_127th_unit_finds_no_row(full_studio):
    u, s = full_studio
    rows = peers(u)
    assert sorted(rows) == list(range(2, 128)), "rows 2 to 127, no hole"
    for i, m in enumerate(s.members[:studio.CAPACITY]):
        row = rows[2 + i]
        assert (row.name, row.host_name, row.ip, row.mac) == (m.name, m.host_name, ip_number(m.address), m.mac), \
            f"row {2 + i}: {row}, unit {m}"
    assert len(u.host.calls(*DEVICE_ONLINE)) == 2 + studio.CAPACITY, "each unit reported once"

    extra = s.members[studio.CAPACITY]
    after = u.host.now()
    s.power_up([extra])
    time.sleep(3.5)   # three of its heartbeats
    late = [r for r in u.host.calls(*DEVICE_ONLINE) if r.t > after]
    assert late == [], f"the full table took the 127th unit: {[r.call.args for r in late]}"
    assert not u.host.calls(*DEVICE_OFFLINE)


def test_requests_reach_every_row_and_come_back(full_studio):
    u, s = full_studio
    for row in range(2, 128):
        before = len(u.host.peer_replies)
        u.host.request(clink.build_method_call(*TIMECODE, dest=row, tag=row))
        reply = u.host.wait_peer_reply(src=row, timeout=5, after=before)
        assert reply is not None and reply.status == clink.Status.OK, f"row {row}\n{u.host.transcript()[-2000:]}"
        assert reply.first_field().value == s.members[row - 2].name, f"row {row} answered as another unit"
    assert s.requests[:studio.CAPACITY] == [1] * studio.CAPACITY, "each unit got exactly its own request"


def test_devtbl_serves_whole_rows_up_to_the_page_limit(full_studio):
    u, s = full_studio
    r = webserver.fastcgi_get(u.unit, "/brambleworks/devtbl", timeout=20)
    body = r.body
    assert len(body) < PAGE_LIMIT, f"{len(body)} bytes"
    table = json.loads(body)["DevTable"]
    mirrored = mirror(u)
    expected = [[mirrored[0].name, mirrored[0].ip_text, mirrored[0].host_name]]
    expected[0][0] = "*" + expected[0][0]
    for i in range(2, 128):
        row = mirrored[i]
        expected.append([row.name, row.ip_text, row.host_name])
    assert 5 < len(table) < len(expected), f"{len(table)} rows: the page holds only some"
    assert table == expected[:len(table)], "whole rows, in table order, from the first"


def test_silent_studio_is_reported_offline_about_five_seconds_later(full_studio):
    u, s = full_studio
    extra = s.members[studio.CAPACITY]
    s.power_up([extra])   # beats on, without a row while the table is full
    silent = s.fall_silent(s.members[:studio.CAPACITY])
    t_silent = u.host.now()
    assert wait_until(lambda: len(u.host.calls(*DEVICE_OFFLINE)) >= studio.CAPACITY, 20), \
        f"{len(u.host.calls(*DEVICE_OFFLINE))} reported offline\n{u.host.transcript()[-2000:]}"
    offline = u.host.calls(*DEVICE_OFFLINE)
    assert sorted(r.call.args[1] for r in offline) == list(range(2, 128))
    assert {r.call.args[0] for r in offline} == {m.name for m in s.members[:studio.CAPACITY]}
    # Heartbeats come once a second; the fifth aging pass without one removes.
    # The reports then take their time on the wire.
    took = [r.t - t_silent for r in offline]
    assert 3.0 <= min(took) and max(took) <= 10.0, f"offline after {min(took):.1f} to {max(took):.1f} s"
    assert time.monotonic() - silent < 30
    # With rows free again, the 127th unit, still beating, takes one.
    joined = u.host.wait_for(lambda r: r.call is not None and (r.call.obj, r.call.signature) == DEVICE_ONLINE
                             and r.call.args[2] == extra.host_name, timeout=5)
    assert joined is not None and 2 <= joined.call.args[1] <= 127, u.host.transcript()[-2000:]


def test_a_restarted_host_asks_for_a_report_and_gets_its_whole_mirror_back(full_studio):
    u, s = full_studio
    assert wait_until(lambda: u.host.received() and u.host.now() - u.host.received()[-1].t > 1.0, 10), \
        "the line never fell quiet after the power-up"
    before, addresses = mirror(u), u.recorder.net_config
    assert addresses is not None

    log.info("the host application restarts with an empty mirror and asks for a report")
    u.recorder.restart()
    asked = u.host.now()
    reply = u.host.network_info(5)
    assert reply is not None and reply.raw == OK_REPLY, u.host.transcript()[-2000:]
    last = u.host.wait_call(*SET_NET_CONFIG, timeout=10, after=asked)
    assert last is not None, u.host.transcript()[-3000:]
    replay = [r for r in u.host.received() if asked < r.t <= last.t and r.call is not None]
    online = [r for r in replay if (r.call.obj, r.call.signature) == DEVICE_ONLINE]
    # This unit has no switch to read, so no cable state comes between.
    assert replay == online + [last], [r.packet.describe() for r in replay if r not in online]
    assert [r.call.args[1] for r in online] == [0] + list(range(2, 128)), "row 0, then every row in order"
    # The simulator records a frame before its recorder takes the call in.
    assert wait_until(lambda: mirror(u) == before and u.recorder.net_config == addresses, 2), \
        f"the mirror and addresses as they were before the restart: {mirror(u)}, {u.recorder.net_config}"

    size = sum(len(r.raw) for r in replay)
    # A frame is stamped when its last byte arrives: the first one's own
    # bytes were on the wire before its stamp.
    on_wire = last.t - replay[0].t + len(replay[0].raw) / RATE
    log.info(f"the report: {len(replay)} frames, {size} bytes, {on_wire:.2f} s on the wire "
             f"({size / RATE:.2f} s at {RATE} bytes a second); from the request to the last frame "
             f"{last.t - asked:.2f} s")
    assert on_wire < size / RATE + 1.0, "the report went out as fast as the wire takes it"
