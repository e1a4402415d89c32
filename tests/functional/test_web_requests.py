"""The web request cycle as a browser and the host see it: one request at a
time, the time-out page when the host stays silent, late answers dropped,
WebData refused when no request waits for it."""

import threading
import time

import pytest

from framework import clink
from framework import webserver
from framework.clink import PacketClass, Status
from framework.hostsim import Late, Silent, calls
from framework.web_units import HEADER_BLOCK, exact, json_page, mark, page, web_calls, web_unit  # noqa: F401

TIMEOUT_PAGE = b'{"Error":"Request timeout"}'


def test_silent_host_gets_the_timeout_page(web_unit):
    web_unit.host.on(calls("RemoteApi", "getEvents()"), Silent(), times=1)
    t0 = time.monotonic()
    body = exact(web_unit, "update", timeout=15)
    took = time.monotonic() - t0
    assert body == TIMEOUT_PAGE
    # Eleven 500-ms ticks at most, at least ten after the first answer was due.
    assert 4.0 <= took <= 8.0, f"time-out page after {took:.1f} s"
    # The unit serves the next request normally.
    assert json_page(web_unit, "update") is not None


def test_timeout_page_through_the_web_server(web_unit):
    web_unit.host.on(calls("RemoteApi", "currentFileName()"), Silent(), times=1)
    assert page(web_unit, "transport", timeout=20) == TIMEOUT_PAGE, "no torn JSON before the error object"


def test_late_answer_is_dropped(web_unit):
    host = web_unit.host
    host.on(calls("RemoteApi", "displayedFrameRate()"), Late(6.5), times=1)
    assert exact(web_unit, "framerate", timeout=15) == TIMEOUT_PAGE
    start = mark(web_unit)
    late = None
    for _ in range(40):
        late = [r for r in host.sent() if r.packet and r.packet.dest == 1]
        if late:
            break
        time.sleep(0.1)
    assert late, "the host's late answer went out"
    time.sleep(0.3)
    assert mark(web_unit) == start, "the late answer found no request and started nothing"
    assert len(exact(web_unit, "tmcode")) == 11


def test_second_request_is_served_after_the_first(web_unit):
    host = web_unit.host
    host.on(calls("RemoteApi", "displayedFrameRate()"), Late(1.5), times=1)
    results = {}

    def fetch(name, path):
        results[name] = (exact(web_unit, path, timeout=15), time.monotonic())

    first = threading.Thread(target=fetch, args=("first", "framerate"))
    first.start()
    assert host.wait_call("RemoteApi", "displayedFrameRate()", timeout=3) is not None
    second = threading.Thread(target=fetch, args=("second", "tmcode"))
    second.start()
    first.join(20)
    second.join(20)
    assert results["first"][0] == b"25"
    assert len(results["second"][0]) == 11
    asked = host.wait_call("RemoteApi", "displayedTimecode()", timeout=1)
    answered = [r for r in host.sent() if r.packet and r.packet.dest == 1][0]
    assert asked.t > answered.t, "the second request reached the host before the first was answered"
    assert results["second"][1] >= results["first"][1]


def test_waiting_request_does_not_spin_the_daemon(web_unit):
    """While a request waits with more connections queued, the daemon stays
    as quiet as when idle."""
    pid = web_unit.daemon.pid

    def cpu_seconds():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / 100.0

    web_unit.host.on(calls("RemoteApi", "getEvents()"), Silent(), times=1)
    threads = [threading.Thread(target=lambda: exact(web_unit, "update", timeout=20))]
    threads += [threading.Thread(target=lambda: exact(web_unit, "framerate", timeout=20)) for _ in range(2)]
    threads[0].start()
    assert web_unit.host.wait_call("RemoteApi", "getEvents()", timeout=3) is not None
    for t in threads[1:]:
        t.start()
    time.sleep(0.3)
    before = cpu_seconds()
    time.sleep(3)
    used = cpu_seconds() - before
    for t in threads:
        t.join(25)
    assert used < 0.6, f"{used:.2f} s of CPU in 3 s while one request waited"


@pytest.mark.parametrize("uri", ["/brambleworks/nosuchpage", "/elsewhere", "/brambleworks/"])
def test_unknown_path_is_answered_at_once_without_the_host(web_unit, uri):
    start = mark(web_unit)
    r = webserver.fastcgi_get(web_unit.unit, uri)
    assert r.stdout == HEADER_BLOCK
    assert r.seconds < 1.0
    assert mark(web_unit) == start, "no packet to the host"


def test_webdata_without_a_request_is_refused(web_unit):
    got = web_unit.host.command(clink.web_data(2, ["A|1"]))
    assert got is not None, "the unit answers WebData"
    assert (got.cls, got.status, len(got.raw)) == (PacketClass.REPLY, Status.FAILURE, 10)


def test_webdata_during_a_request_that_wants_none_is_refused(web_unit):
    host = web_unit.host
    host.on(calls("RemoteApi", "displayedFrameRate()"), Late(1.0), times=1)
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("body", exact(web_unit, "framerate")))
    t.start()
    assert host.wait_call("RemoteApi", "displayedFrameRate()", timeout=3) is not None
    got = host.command(clink.web_data(2, ["A|1"]))
    assert got is not None and got.status == Status.FAILURE
    t.join(10)
    assert result.get("body") == b"25", "the request went on and got its answer"


# Parameters that no packet can carry: refused before anything reaches the
# host, with an empty body, and the unit goes on serving. Each is well under
# the 1023 characters a parameter text may have, so it is the packet's room
# that refuses it. (/filetracks sends only a number, so no text is too long
# for its packet.)
LONG = 300
TOO_LONG_FOR_A_PACKET = [
    ("invoke, object name", "invoke?" + "O" * LONG + "/ping()/0"),
    ("invoke, method", "invoke?RemoteApi/" + "m" * LONG + "()/0"),
    ("setsetting, name", "setsetting?" + "N" * LONG + "=1"),
    ("setsetting, indexed name", "setsetting?" + "N" * LONG + "/2=1"),
    ("setsettinglink, name", "setsettinglink?" + "N" * LONG + "=1"),
    ("getsettings, name", "getsettings?" + "N" * LONG),
    ("filedetails, file name", "filedetails?" + "f" * LONG),
    ("filecopy, file name", "filecopy?" + "f" * LONG + ",3"),
    ("getlistsetting, list name", "getlistsetting?" + "L" * LONG),
    ("setlistsetting, list name", "setlistsetting?" + "L" * LONG + "/a,b"),
    ("setlistsetting, item", "setlistsetting?L/a," + "i" * LONG),
]


def test_parameters_too_long_for_a_packet_send_nothing(web_unit):
    for what, path in TOO_LONG_FOR_A_PACKET:
        start = mark(web_unit)
        assert exact(web_unit, path) == b"", f"{what}: an empty body"
        assert web_unit.host.received()[start:] == [], f"{what}: nothing reached the host"
        assert json_page(web_unit, "transport") is not None, f"{what}: the next request is served"
