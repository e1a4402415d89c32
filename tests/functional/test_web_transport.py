"""Timecode, frame rate and the transport pages against the simulated
recorder: what the browser sees and the calls the host gets."""

import json
import re
import time

import pytest

from framework import clink
from framework.clink import Status
from framework.hostsim import Reply, calls
from framework.web_units import exact, json_page, mark, page, web_calls, web_unit, assert_web_frames_well_formed  # noqa: F401

TIMECODE = re.compile(rb"^\d\d:\d\d:\d\d:\d\d$")


def test_timecode_and_frame_rate_are_bare_text(web_unit):
    start = mark(web_unit)
    assert TIMECODE.match(exact(web_unit, "tmcode")), "a timecode hh:mm:ss:ff"
    assert TIMECODE.match(page(web_unit, "tmcode?anything"))
    assert exact(web_unit, "framerate") == b"25"
    assert page(web_unit, "framerate") == b"25"
    assert web_calls(web_unit, start) == [
        ("RemoteApi", "displayedTimecode()", []), ("RemoteApi", "displayedTimecode()", []),
        ("RemoteApi", "displayedFrameRate()", []), ("RemoteApi", "displayedFrameRate()", [])]
    assert_web_frames_well_formed(web_unit, start)


def test_timecode_runs_while_playing(web_unit):
    exact(web_unit, "settransport?play")
    first = exact(web_unit, "tmcode")
    time.sleep(0.3)
    assert exact(web_unit, "tmcode") > first, "the timecode moves on while playing"


def test_transport_page_shows_state_and_file(web_unit):
    rec = web_unit.recorder
    start = mark(web_unit)
    assert json_page(web_unit, "transport") == {"Transport": "Stop", "FileName": rec.current_file}
    assert [c[1] for c in web_calls(web_unit, start)] == ["transportStateString()", "currentFileName()"]
    assert json_page(web_unit, "transport", via_curl=True)["Transport"] == "Stop"


@pytest.mark.parametrize("word, state, speed_arg", [
    ("play", 1, None), ("stop", 0, None), ("rec", 2, None),
    ("ff", 3, 0), ("ff2", 3, 0), ("ff16", 3, 1),
    ("rw", 4, 0), ("rw2", 4, 0), ("rw16", 4, 1),
])
def test_settransport_commands(web_unit, word, state, speed_arg):
    start = mark(web_unit)
    assert page(web_unit, "settransport?" + word) == b""
    assert web_unit.recorder.transport == state
    call = web_calls(web_unit, start)[-1]
    assert call[2] == ([] if speed_arg is None else [speed_arg]), call
    shown = json_page(web_unit, "transport")["Transport"]
    assert shown == web_unit.recorder.TRANSPORT_TEXT[state][:15]


def test_play_a_named_file(web_unit):
    rec = web_unit.recorder
    other = rec.files()[2].name
    start = mark(web_unit)
    assert exact(web_unit, "settransport?play=" + other.replace(" ", "%20")) == b""
    assert web_calls(web_unit, start) == [("RemoteApi", "play(QString)", [other])]
    assert json_page(web_unit, "transport") == {"Transport": "Play", "FileName": other}


@pytest.mark.parametrize("word", ["", "Play", "forward", "ff4", "play%3Dx"])
def test_settransport_without_a_command_sends_nothing(web_unit, word):
    start = mark(web_unit)
    assert exact(web_unit, "settransport?" + word) == b""
    assert web_calls(web_unit, start) == [], "nothing for the host"


def test_file_name_that_needs_escaping_stays_valid_json(web_unit):
    web_unit.host.on(calls("RemoteApi", "currentFileName()"),
                     Reply(fields=(clink.string('Take "7" \\ B.wav'),)))
    assert json_page(web_unit, "transport")["FileName"] == 'Take "7" \\ B.wav'


def test_transport_failure_gives_an_empty_page(web_unit):
    web_unit.host.on(calls("RemoteApi", "currentFileName()"), Reply(status=Status.FAILURE), times=1)
    assert exact(web_unit, "transport") == b""
    web_unit.host.on(calls("RemoteApi", "transportStateString()"), Reply(status=Status.BUSY), times=1)
    start = mark(web_unit)
    assert exact(web_unit, "transport") == b""
    assert [c[1] for c in web_calls(web_unit, start)] == ["transportStateString()"]


def test_empty_file_name_shows_undef(web_unit):
    web_unit.host.on(calls("RemoteApi", "currentFileName()"), Reply(fields=(clink.string(""),)))
    body = exact(web_unit, "transport")
    assert json.loads(body) == {"Transport": "Stop", "FileName": "undef"}
