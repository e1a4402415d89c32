"""The host line as a unit's UART: 11,520 bytes a second each way and a
4-kB driver buffer on the unit's side (framework/wire.py). A burst of
frames larger than the buffer reaches the host whole and in order, and the
unit serves pages and peers while the burst drains."""

import re
import threading
import time

import pytest

from framework import clink, sandbox, studio, webserver, wire
from framework.harness import wait_until
from framework.lan_units import DEVICE_ONLINE

pytestmark = pytest.mark.skipif(bool(sandbox.forwarder_launcher()),
                                reason="the real wire is preloaded into a daemon built for this machine")

TIMECODE = ("RemoteApi", "displayedTimecode()")


def on_the_lan(u, timeout: float = 10) -> None:
    """Waits until the unit knows its address: its heartbeats go out and
    others' are heard from then on (the first tick after start)."""
    assert wait_until(lambda: any(r.call.args[1] == 0 and r.call.args[3] != 0
                                  for r in u.host.calls(*DEVICE_ONLINE)), timeout), \
        f"{u.name} never reported its own address\n{u.host.transcript()}"


def reports_after(u, t: float) -> list:
    return [r for r in u.host.calls(*DEVICE_ONLINE) if r.t > t and r.call.args[1] >= 2]


@pytest.fixture
def wired(testbed):
    u = testbed.add_unit(real_wire=True)
    u.start()
    on_the_lan(u)
    return u


@pytest.fixture
def members(testbed):
    s = studio.Studio(testbed.lan, count=60)
    yield s
    s.close()


def test_burst_larger_than_the_driver_buffer_reaches_the_host_whole_and_in_order(wired, members):
    u = wired
    t0 = u.host.now()
    members.power_up()
    assert wait_until(lambda: len(reports_after(u, t0)) >= 60, 30), \
        f"{len(reports_after(u, t0))} of 60 units reported\n{u.host.transcript()[-3000:]}"
    online = reports_after(u, t0)
    assert [r.call.args[1] for r in online] == list(range(2, 62)), "one report per row, in row order"
    assert [r.call.args[2] for r in online] == [m.host_name for m in members.members], \
        "rows in the order the heartbeats came"
    burst = sum(len(r.raw) for r in online)
    assert burst > wire.DRIVER_BUFFER, f"the burst ({burst} bytes) is larger than the driver holds"
    # The frames crossed the line at its pace, not at once.
    span = online[-1].t - online[0].t
    between = sum(len(r.raw) for r in u.host.received() if online[0].t < r.t <= online[-1].t)
    assert span >= 0.8 * wire.wire_time(between), \
        f"{between} bytes in {span:.3f} s: faster than the wire's {wire.wire_time(between):.3f} s"
    # Whole frames only: the test bed fails the test on any bad frame or
    # stray byte the host received (conftest).


def test_unit_serves_a_page_and_a_peer_while_a_burst_drains(wired, members):
    u = wired
    first, later = members.members[:40], members.members[40:]
    t0 = u.host.now()
    # Forty units come on at once: about 4.4 kB of reports for the host, more
    # than the driver holds. While they drain, a browser asks for a page and
    # the host asks the first unit for its timecode.
    members.power_up(first)
    assert wait_until(lambda: len(reports_after(u, t0)) >= 1, 10), u.host.transcript()[-3000:]
    page = {}
    fetch = threading.Thread(target=lambda: page.update(r=webserver.fastcgi_get(u.unit, "/brambleworks/tmcode")))
    fetch.start()
    row = 2   # the first unit's row
    before = len(u.host.peer_replies)
    asked = u.host.now()
    u.host.request(clink.build_method_call(*TIMECODE, dest=row))
    waiting = 40 - len(reports_after(u, t0))
    # Once the first unit has answered, twenty more units come on.
    assert wait_until(lambda: members.requests[0] == 1, 5), "the request reached the first unit"
    time.sleep(0.1)
    members.power_up(later)
    reply = u.host.wait_peer_reply(src=row, timeout=10, after=before)
    fetch.join(15)
    assert wait_until(lambda: len(reports_after(u, t0)) >= 60, 20), u.host.transcript()[-3000:]

    assert waiting > 10, f"only {waiting} reports waited when the page and the request came"
    assert reply is not None and reply.status == clink.Status.OK, u.host.transcript()[-3000:]
    assert reply.first_field().value == first[0].name
    assert "r" in page and re.fullmatch(rb"\d\d:\d\d:\d\d:\d\d", page["r"].body), page
    # Order on the line: the reports that waited, then the page's request and
    # the reply (each behind what waited when it came), then the later reports.
    order = [r.call.args[2] if r.call and r.call.signature.startswith("deviceOnline") and r.call.args[1] >= 2
             else "page" if r.packet.src == 1 else "reply" if r.packet.src == row else None
             for r in u.host.received() if r.t > t0]
    order = [x for x in order if x is not None]
    names = [m.host_name for m in members.members]
    assert sorted(order[40:42]) == ["page", "reply"] and order[:40] + order[42:] == names, order
    waited = reports_after(u, asked)[:waiting]
    assert reply_time(u, row) - asked >= 0.8 * wire.wire_time(sum(len(r.raw) for r in waited)), \
        "the reply went out behind the reports that waited"


def reply_time(u, row: int) -> float:
    return next(r.t for r in u.host.received() if r.packet.cls == clink.PacketClass.REPLY and r.packet.src == row)


def test_daemon_stopped_mid_burst_leaves_the_hosts_framing_in_step(wired, members):
    # The daemon is stopped while a burst larger than the driver holds is on
    # the line, so a frame is under way: its rest still goes out, the host's
    # framing stays in step, and the next daemon's first frame reaches the
    # host as a frame of its own.
    u = wired
    t0 = u.host.now()
    members.power_up()
    assert wait_until(lambda: len(reports_after(u, t0)) >= 3, 10), u.host.transcript()[-3000:]
    assert u.stop() == 0
    assert u.line.drain(timeout=10)
    assert u.host.errors == [], u.host.errors
    u.start()   # waits for the new daemon's ready signal, a whole frame
    assert u.host.errors == [], u.host.errors
