"""The event poll: what changed on the unit since the last poll, as one flat
JSON object, from the simulated recorder and from scripted event lists."""

import pytest

from framework import clink
from framework.hostsim import Reply, calls
from framework.web_units import exact, json_page, mark, web_calls, web_unit  # noqa: F401


def drain(u):
    for _ in range(10):
        if json_page(u, "update") == {}:
            return
    raise AssertionError("the event queue does not empty")


def test_poll_reports_transport_and_setting_changes(web_unit):
    drain(web_unit)
    exact(web_unit, "settransport?play")
    exact(web_unit, "setsetting?PreRoll=5")
    assert json_page(web_unit, "update") == {"Transport": "Play", "Setting": "PreRoll"}
    assert json_page(web_unit, "update", via_curl=True) == {}, "events are reported once"


def test_recording_reports_the_new_file(web_unit):
    drain(web_unit)
    exact(web_unit, "settransport?rec")
    events = json_page(web_unit, "update")
    assert events["Transport"] == "Record"
    assert events["FileName"] == web_unit.recorder.current_file


@pytest.mark.parametrize("strings, expected", [
    (["1", "x"], b'{"MaxEventsExceeded":""}'),
    (["2", "V", "0", "y", "5", "f"], b'{"Transport":"V","FileName":"f"}'),
    (["99", "v", "abc", "w", "", "z", "0x0C", "-3"], b'{"99":"v","InputGainChanged":"-3"}'),
    (["6", 'say "hi"', "10", "01:00:00:00"], b'{"TextMsg":"say \\"hi\\"","DisplayedTimeCode":"01:00:00:00"}'),
    (["2", "V", "5"], b'{"Transport":"V","FileName":""}'),
    ([], b"{}"),
])
def test_scripted_event_lists(web_unit, strings, expected):
    web_unit.host.on(calls("RemoteApi", "getEvents()"), Reply(fields=(clink.strings(strings),)), times=1)
    start = mark(web_unit)
    assert exact(web_unit, "update?t=1") == expected
    assert web_calls(web_unit, start) == [("RemoteApi", "getEvents()", [])]


def test_failed_poll_gives_an_empty_page(web_unit):
    web_unit.host.on(calls("RemoteApi", "getEvents()"), Reply(status=clink.Status.BUSY), times=1)
    assert exact(web_unit, "update") == b""
