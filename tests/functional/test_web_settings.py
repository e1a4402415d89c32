"""Settings through the web pages: reading several with their link flags,
changing values and link flags, and the setting packets the host gets."""

from framework import clink
from framework.clink import PacketClass
from framework.web_units import exact, json_page, mark, web_requests, web_unit, assert_web_frames_well_formed  # noqa: F401


def setting_packets(u, after):
    out = []
    for r in web_requests(u, after):
        if r.packet.cls == PacketClass.SETTING_QUERY:
            out.append(("query", clink.parse_setting_query(r.packet)))
        elif r.packet.cls == PacketClass.SETTING_CHANGE:
            out.append(("change", clink.parse_setting_change(r.packet)))
    return out


def test_read_settings_with_elements_and_link_flags(web_unit):
    web_unit.recorder.settings["InputGain"].values[3] = "-6"
    web_unit.recorder.settings["TakeName"].linked = 1
    start = mark(web_unit)
    got = json_page(web_unit, "getsettings?SampleRate,InputGain/3,TakeName,Nope")
    assert got == {
        "Settings": {"SampleRate": "48000", "InputGain/3": "-6", "TakeName": "Take", "Nope": ""},
        "Linked": {"SampleRate": 0, "InputGain/3": 0, "TakeName": 1, "Nope": 0},
    }
    queries = [(p.name, p.index) for kind, p in setting_packets(web_unit, start)]
    assert queries == [("SampleRate", 0), ("InputGain", 3), ("TakeName", 0), ("Nope", 0)]
    assert_web_frames_well_formed(web_unit, start)


def test_empty_names_are_asked_too(web_unit):
    start = mark(web_unit)
    got = json_page(web_unit, "getsettings?PreRoll,,BitDepth")
    assert got["Settings"] == {"PreRoll": "2", "": "", "BitDepth": "24"}
    assert len(setting_packets(web_unit, start)) == 3


def test_change_a_value_and_read_it_back(web_unit):
    start = mark(web_unit)
    assert exact(web_unit, "setsetting?InputGain/0x2=-12%2C5") == b""
    (kind, change), = setting_packets(web_unit, start)
    assert kind == "change" and not change.link
    assert (change.name, change.value, change.index) == ("InputGain", "-12,5", 2)
    assert web_unit.recorder.settings["InputGain"].values[2] == "-12,5"
    assert json_page(web_unit, "getsettings?InputGain/2")["Settings"] == {"InputGain/2": "-12,5"}


def test_link_flags(web_unit):
    rec = web_unit.recorder
    for path, flag in (("linksetting?PreRoll=1", 1), ("linksetting?PreRoll=2", 0),
                       ("setsettinglink?PreRoll=1", 1), ("setsettinglink?PreRoll=0", 0)):
        start = mark(web_unit)
        assert exact(web_unit, path) == b""
        (kind, change), = setting_packets(web_unit, start)
        assert change.link and (change.name, change.flag) == ("PreRoll", flag), path
        assert rec.settings["PreRoll"].linked == flag
        assert json_page(web_unit, "getsettings?PreRoll")["Linked"] == {"PreRoll": flag}


def test_value_that_needs_escaping_stays_valid_json(web_unit):
    assert exact(web_unit, "setsetting?TakeName=Scene%20%221%22%5C") == b""
    assert json_page(web_unit, "getsettings?TakeName")["Settings"] == {"TakeName": 'Scene "1"\\'}


def test_requests_beyond_what_fits_send_nothing(web_unit):
    start = mark(web_unit)
    assert exact(web_unit, "getsettings?" + ",".join(["PreRoll"] * 33)) == b""
    assert exact(web_unit, "getsettings?" + "A," * 200 + "B" * 700) == b""
    assert exact(web_unit, "setsetting?PreRoll") == b""
    assert exact(web_unit, "setsetting?TakeName=" + "x" * 250) == b""
    assert web_requests(web_unit, start) == []
    got = json_page(web_unit, "getsettings?" + ",".join(["PreRoll"] * 32))
    assert got["Settings"] == {"PreRoll": "2"}
