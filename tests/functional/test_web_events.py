"""The event poll: what changed on the unit since the last poll, as one flat
JSON object, from the simulated recorder and from scripted event lists; and
its cursor form, through which every client sees every event."""

import pytest

from framework import clink, recorder
from framework.hostsim import Reply, calls
from framework.web_units import exact, json_page, mark, strict_json, web_calls, web_unit  # noqa: F401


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


def follow(u, cursor: int, got: list) -> int:
    """One poll of a client that follows the unit with since=: what it
    got is added to its list; the number to ask with next."""
    page = json_page(u, f"update?since={cursor}")
    assert set(page) <= {"Events", "Next", "More"}, page
    for event in page["Events"]:
        assert len(event) == 1, event
        got.extend(event.items())
    return page["Next"]


def test_every_cursor_client_gets_every_event_of_a_burst(web_unit):
    drain(web_unit)
    first = json_page(web_unit, "update?since=0")
    assert first["Events"] == [], "a client without a number is only told where to begin"
    cursors = [first["Next"], json_page(web_unit, "update?since=0")["Next"]]
    burst = [(str(recorder.EV_TEXT), f"burst message {i:02d}") for i in range(40)]
    for code, text in burst:
        web_unit.recorder.push_event(int(code), text)
    # The two clients take turns with a client of the plain form; whoever
    # polls takes what the host has (one getEvents() each), and the plain
    # one sees only what its own polls took, as it always has.
    got = [[], []]
    plain = []
    start = mark(web_unit)
    for _ in range(20):
        for i in (0, 1):
            cursors[i] = follow(web_unit, cursors[i], got[i])
        body = exact(web_unit, "update")
        plain.extend(strict_json(body))
    expected = [("TextMsg", text) for _, text in burst]
    assert got[0] == expected, "the first client missed or repeated events"
    assert got[1] == expected, "the second client missed or repeated events"
    assert plain and all(name == "TextMsg" for name, _ in plain)
    assert len(plain) < len(burst), "the plain client saw only what its own polls took"
    assert web_calls(web_unit, start) == [("RemoteApi", "getEvents()", [])] * 60, "one host call per poll"
