"""The device table page from the host's mirror of the units, and calls of
any host method spelled in the URL."""

import pytest

from framework.recorder import DeviceRow
from framework.web_units import exact, json_page, mark, web_calls, web_requests, web_unit  # noqa: F401


def row_cells(u, index):
    answer = u.recorder.device_info(index)
    strings = answer.fields[0][3:].split(b"\x00")[:-1]
    return [s.decode() for s in strings][0:7:3]


def test_device_table_lists_the_units_the_host_knows(web_unit):
    rec = web_unit.recorder
    assert 0 in rec.devices, "the daemon reported itself at start"
    rec.devices[2] = DeviceRow("Bravo", 2, "bwkex-770002", 0x0A4D000C, 0x020000770002)
    start = mark(web_unit)
    got = json_page(web_unit, "devtbl")
    first = row_cells(web_unit, 0)
    assert got == {"DevTable": [["*" + first[0]] + first[1:], row_cells(web_unit, 2)]}, \
        "row 1 fails at the host and is left out"
    signatures = [c[1:] for c in web_calls(web_unit, start)]
    assert signatures == [("totalDevices()", []), ("deviceInfo(int)", [0]), ("deviceInfo(int)", [1]),
                          ("deviceInfo(int)", [2])]


def test_empty_device_table_still_asks_for_row_zero(web_unit):
    web_unit.recorder.devices.clear()
    start = mark(web_unit)
    assert json_page(web_unit, "devtbl", via_curl=True) == {"DevTable": []}
    assert [c[1:] for c in web_calls(web_unit, start)] == [("totalDevices()", []), ("deviceInfo(int)", [0])]


@pytest.mark.parametrize("path, call, body", [
    ("invoke?RemoteApi/displayedFrameRate()/0", ("RemoteApi", "displayedFrameRate()", []), {"String": "25"}),
    ("invoke?RemoteApi/fastForwardPlay(PlaybackSpeed)/1/5,1",
     ("RemoteApi", "fastForwardPlay(PlaybackSpeed)", [1]), {}),
    ("invoke?NetworkManager/totalDevices()", ("NetworkManager", "totalDevices()", []), {"Int": "1"}),
])
def test_invoke(web_unit, path, call, body):
    start = mark(web_unit)
    assert json_page(web_unit, path) == body
    assert web_calls(web_unit, start) == [call]


def test_invoke_plays_a_named_file(web_unit):
    name = web_unit.recorder.files()[1].name
    assert json_page(web_unit, "invoke?RemoteApi/play(QString)/1/10," + name) == {}
    assert web_unit.recorder.current_file == name and web_unit.recorder.transport == 1


def test_invoke_that_cannot_be_converted_sends_nothing(web_unit):
    start = mark(web_unit)
    for path in ("invoke?RemoteApi/play()/256", "invoke?RemoteApi/x(int)/1/18,1", "invoke?RemoteApi/x()/-1"):
        assert exact(web_unit, path) == b"", path
    assert web_requests(web_unit, start) == []


def test_invoke_failure_gives_an_empty_page(web_unit):
    assert exact(web_unit, "invoke?RemoteApi/noSuchMethod()/0") == b""
