"""Pages whose JSON grows with the host's data, fed more than one page holds:
each stays one whole JSON document in UTF-8 of at most 1007 bytes with its
header block, holding whole members and rows in the host's order. And the
time a request has for the host's answers, counted from its accept."""

import json
import threading
import time

import pytest

from framework import clink
from framework.hostsim import Late, Reply, calls
from framework.recorder import DeviceRow, Setting
from framework.web_units import (HEADER_BLOCK, PAGE_LIMIT, Members, exact, strict_json, web_unit,  # noqa: F401
                                 whole_pieces_of)

# Strings of control characters and Latin-1 bytes: sixfold on the page.
ODD_STRINGS = [b"\x02\xff", b"\x01\xe9"] * 40
ODD_SHOWN = ["\x02\xff", "\x01\xe9"] * 40


def fill_settings(u):
    names = []
    for i in range(32):
        name = f"SettingNo{i:02d}"
        u.recorder.settings[name] = Setting([f"value-of-setting-{i:02d}"], i % 2)
        names.append(name + ("/0" if i % 4 == 3 else ""))
    full = Members([("Settings", Members((n, f"value-of-setting-{i:02d}") for i, n in enumerate(names))),
                    ("Linked", Members((n, i % 2) for i, n in enumerate(names)))])
    return "getsettings?" + ",".join(names), full, 2


def fill_devices(u):
    rec = u.recorder
    rec.devices.clear()
    rows = []
    for i in range(40):
        row = DeviceRow(f"Unit {i:02d}", i, f"bwkex-77{i:04d}", 0x0A4D0000 + 100 + i, 0x020000770000 + i)
        rec.devices[i] = row
        rows.append([("*" if i == 0 else "") + row.name, row.ip_text, row.host_name])
    return "devtbl", Members([("DevTable", rows)]), 2


def fill_details(u):
    take = u.recorder.files()[0]
    take.details = {f"Key{i:02d}": f"value number {i:02d}" for i in range(50)}
    return "filedetails?" + take.name, Members([("FileDetails", Members(take.details.items()))]), 2


def fill_tracks(u):
    take = u.recorder.files()[0]
    take.tracks = [f'Track {i:02d}|Boom "Mic" \\ {i}' for i in range(50)]
    shown = Members(tuple(t.split("|", 1)) for t in take.tracks)
    return "filetracks?1", Members([("FileTracks", shown)]), 2


def fill_list(u):
    items = [f"01:00:{i // 25:02d}:{i % 25:02d} marker {i}" for i in range(60)]
    u.recorder.stored_lists["Long"] = items
    return "getlistsetting?Long", Members([("Long", items)]), 2


def fill_events(u):
    # Events without values: three bytes each in the reply, fourteen on the page.
    events = [("7", "DevTable") if i % 2 else ("8", "TimeCode") for i in range(80)]
    listed = [s for key, _ in events for s in (key, "")]
    u.host.on(calls("RemoteApi", "getEvents()"), Reply(fields=(clink.strings(listed),)))
    return "update", Members((name, "") for _, name in events), 1


def fill_invoke(u):
    u.host.on(calls("RemoteApi", "markers()"), Reply(fields=(clink.strings(ODD_STRINGS),)))
    return "invoke?RemoteApi/markers()/0", Members([("ArrayStrings", ODD_SHOWN)]), 2


def fill_take_entry(u):
    u.host.on(calls("RemoteApi", "takeListEntry(int,TakeAccess)"), Reply(fields=(clink.strings(ODD_STRINGS),)))
    return "gettakelist?first", Members([("TakeList", ",".join(ODD_SHOWN))]), 1


@pytest.mark.parametrize("fill", [fill_settings, fill_devices, fill_details, fill_tracks, fill_list, fill_events,
                                  fill_invoke, fill_take_entry], ids=lambda f: f.__name__[5:])
def test_page_past_the_limit_stays_whole_json(web_unit, fill):
    path, full, levels = fill(web_unit)
    full_size = len(HEADER_BLOCK) + len(page_json(full))
    assert full_size > PAGE_LIMIT, f"the case must cross the limit ({full_size} bytes)"
    body = exact(web_unit, path, timeout=20)
    assert len(HEADER_BLOCK) + len(body) < PAGE_LIMIT, f"{path}: a page of {len(body)} bytes"
    got = strict_json(body)
    assert whole_pieces_of(got, full, levels), f"{path}: not whole members in order: {body!r}"
    assert got != full, "something was left out"
    assert web_unit.host.errors == [], web_unit.host.errors
    rc = web_unit.stop()
    assert rc == 0
    assert b"Critical error: output html page is too big " in web_unit.daemon.stdout()


def page_json(value) -> str:
    """The compact JSON of an expected page, objects given as Members."""
    if isinstance(value, Members):
        return "{" + ",".join(json.dumps(k) + ":" + page_json(v) for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(page_json(v) for v in value) + "]"
    return json.dumps(value)


def test_latin1_bytes_from_the_host_read_as_latin1(web_unit):
    web_unit.host.on(calls("RemoteApi", "currentFileName()"), Reply(fields=(clink.string(b"Tak\xe9 \xb0.wav"),)))
    web_unit.host.on(calls("RemoteApi", "transportStateString()"),
                     Reply(fields=(clink.string("Wiedergabe \u25b6\u25b6".encode()),)))
    got = strict_json(exact(web_unit, "transport"))
    assert got == Members([("Transport", "Wiedergabe \u25b6"), ("FileName", "Tak\xe9 \xb0.wav")]), \
        "the state text is cut to 15 bytes between characters"
    web_unit.host.on(calls("RemoteApi", "displayedFrameRate()"), Reply(fields=(clink.string(b"25 \xb0"),)))
    assert exact(web_unit, "framerate") == "25 \xb0".encode(), "bare text in UTF-8"


def test_requests_after_idle_spells_get_their_own_late_answers(web_unit):
    """However long the unit was idle, a request has its full five seconds
    for the host's answer, and the request queued behind it gets its own."""
    host = web_unit.host
    for idle in (2.6, 4.6):
        assert len(exact(web_unit, "tmcode")) == 11
        time.sleep(idle)
        host.on(calls("RemoteApi", "displayedTimecode()"), Late(3.5), times=1)
        results = {}

        def fetch(name, path):
            results[name] = exact(web_unit, path, timeout=20)

        first = threading.Thread(target=fetch, args=("first", "tmcode"))
        first.start()
        assert host.wait_call("RemoteApi", "displayedTimecode()", timeout=3) is not None
        second = threading.Thread(target=fetch, args=("second", "framerate"))
        second.start()
        first.join(25)
        second.join(25)
        assert results.get("first", b"")[:3] == b"01:" and len(results["first"]) == 11, \
            f"after {idle} s idle: {results}"
        assert results.get("second") == b"25", f"after {idle} s idle: {results}"
