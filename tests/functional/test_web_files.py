"""File details and tracks and stored lists, which the host sends as WebData
packets after its reply; storing lists in chunks; file copy."""

import time

import pytest

from framework import clink
from framework.clink import PacketClass, Status
from framework.hostsim import Reply, calls
from framework.web_units import exact, json_page, mark, web_calls, web_requests, web_unit  # noqa: F401


def webdata_exchanges(u, after_t, expected):
    """The WebData packets the host sent and the unit's answers to them. The
    page can be complete before the simulator has noted the last packet it
    wrote and before the unit has answered it, so both are awaited."""
    deadline = time.monotonic() + 3
    while True:
        sent = [r for r in u.host.sent() if r.t > after_t and r.packet and r.packet.cls == PacketClass.WEB_DATA]
        answers = [r for r in u.host.received() if r.t > after_t and r.packet.cls == PacketClass.REPLY
                   and r.packet.dest == 0 and r.packet.src == 0]
        if (len(sent) >= expected and len(answers) >= len(sent)) or time.monotonic() > deadline:
            return sent, answers
        time.sleep(0.05)


@pytest.mark.parametrize("per_packet", [None, 1, 3])
def test_file_details_in_one_or_several_packets(web_unit, per_packet):
    rec = web_unit.recorder
    take = rec.files()[0]
    web_unit.host.web_data_per_packet = per_packet
    t0 = web_unit.host.now()
    got = json_page(web_unit, "filedetails?" + take.name)
    assert got == {"FileDetails": take.details}
    assert list(got["FileDetails"]) == list(take.details), "in the host's order"
    expected_packets = 1 if per_packet is None else -(-len(take.details) // per_packet)
    sent, answers = webdata_exchanges(web_unit, t0, expected_packets)
    assert len(sent) == expected_packets
    assert [a.packet.status for a in answers] == [Status.OK] * len(sent)
    assert all(len(a.raw) == 9 for a in answers)


def test_file_tracks(web_unit):
    take = web_unit.recorder.files()[1]
    web_unit.host.web_data_per_packet = 2
    got = json_page(web_unit, "filetracks?0x2", via_curl=True)
    assert got == {"FileTracks": dict(t.split("|", 1) for t in take.tracks)}


def test_unknown_file_gives_an_empty_page(web_unit):
    start = mark(web_unit)
    assert exact(web_unit, "filedetails?No%20such.wav") == b""
    assert web_calls(web_unit, start) == [("RemoteApi", "getFileDetailsAsyncRequest(QString)", ["No such.wav"])]


def test_details_without_items_and_with_quotes(web_unit):
    web_unit.host.on(calls("RemoteApi", "getFileDetailsAsyncRequest(QString)"), Reply(web_data=[]), times=1)
    assert json_page(web_unit, "filedetails?x") == {"FileDetails": {}}
    web_unit.host.on(calls("RemoteApi", "getFileDetailsAsyncRequest(QString)"),
                     Reply(web_data=['Na"me|C:\\a "b"', "Flag"]), times=1)
    assert json_page(web_unit, "filedetails?x") == {"FileDetails": {'Na"me': 'C:\\a "b"', "Flag": ""}}


def test_stored_list_read(web_unit):
    rec = web_unit.recorder
    assert json_page(web_unit, "getlistsetting?Recent") == {"Recent": rec.stored_lists["Recent"]}
    assert json_page(web_unit, "getlistsetting?Nothing") == {"Nothing": []}


def test_stored_list_written_and_read_back(web_unit):
    start = mark(web_unit)
    assert exact(web_unit, "setlistsetting?Markers/a%2Cb,c,Scene%201") == b""
    chunks = [c for c in web_calls(web_unit, start) if c[1].startswith("setListOfNvList")]
    assert chunks == [("RemoteApi", "setListOfNvList(QString,bool,bool,QStringList)",
                       ["Markers", 1, 1, ["a", "b", "c", "Scene 1"]])]
    assert web_unit.recorder.stored_lists["Markers"] == ["a", "b", "c", "Scene 1"]
    assert json_page(web_unit, "getlistsetting?Markers") == {"Markers": ["a", "b", "c", "Scene 1"]}


def test_long_list_goes_in_chunks_and_comes_back_whole(web_unit):
    items = [f"01:00:{i // 25:02d}:{i % 25:02d} marker {i}" for i in range(40)]
    start = mark(web_unit)
    assert exact(web_unit, "setlistsetting?Long/" + ",".join(i.replace(" ", "%20") for i in items)) == b""
    frames = [r for r in web_requests(web_unit, start) if r.call and r.call.method == "setListOfNvList"]
    assert len(frames) >= 3
    assert [f.call.args[1:3] for f in frames] == [[1, 0]] + [[0, 0]] * (len(frames) - 2) + [[0, 1]]
    assert all(len(f.raw) <= 260 for f in frames)
    assert sum((f.call.args[3] for f in frames), []) == items
    web_unit.host.web_data_per_packet = 7
    assert json_page(web_unit, "getlistsetting?Long") == {"Long": items}


def test_list_with_an_item_no_chunk_holds_is_refused_whole(web_unit):
    web_unit.recorder.stored_lists["Keep"] = ["old"]
    start = mark(web_unit)
    assert exact(web_unit, "setlistsetting?Keep/new," + "x" * 200) == b""
    assert web_requests(web_unit, start) == []
    assert web_unit.recorder.stored_lists["Keep"] == ["old"]


def test_empty_list_is_stored_empty(web_unit):
    assert exact(web_unit, "setlistsetting?Favourites/") == b""
    assert web_unit.recorder.stored_lists["Favourites"] == []
    assert json_page(web_unit, "getlistsetting?Favourites") == {"Favourites": []}


def test_file_copy(web_unit):
    rec = web_unit.recorder
    name = rec.files()[0].name
    start = mark(web_unit)
    assert exact(web_unit, f"filecopy?{name},3") == b""
    assert rec.copies == [(name, 3)]
    assert exact(web_unit, "filecopy?clip%2C1.wav,3") == b""
    assert web_calls(web_unit, start)[-1] == ("RemoteApi", "copyFile(QString,int)", ["clip,1.wav", 3])
