#!/usr/bin/python3
"""Writes the fuzz targets' starting inputs under tests/fuzz/corpus/.

Every input is made from the exchanges the unit and functional tests use:
frames built by the functional framework's own codec (clink.py, peer.py),
written independently of the daemon, and answers given by its recorder, the
plausible host the simulated units run. Run it again after a change of the
input formats; findings kept as regression cases live beside these files
(named found-*) and are left alone.

    tests/fuzz/make_corpus.py
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "functional"))

from framework import clink  # noqa: E402
from framework import peer  # noqa: E402
from framework.clink import PacketClass, Status  # noqa: E402
from framework.recorder import Recorder  # noqa: E402

CORPUS = HERE / "corpus"
TIMECODE = ("RemoteApi", "displayedTimecode()")
LOCAL = "bwkex-00000a"
PEER_B = "bwkex-00000b"   # row 2 in the harnesses
PEER_C = "bwkex-00000c"   # row 3


def write(target: str, name: str, data: bytes) -> None:
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# ---------------------------------------------------------------- web conversations

def answer(status: int = Status.OK, fields=()) -> bytes:
    """The host's answer to the web front end as a chunk: selector 0, the
    frame from its class byte to before its check bytes."""
    frame = clink.reply(1, status, list(fields))
    content = frame[5:-2]
    return bytes((0, len(content))) + content


def web_data(frame: bytes, tick: bool = False) -> bytes:
    content = frame[6:-2]
    return bytes((1 | (2 if tick else 0), len(content))) + content


def from_recorder(a) -> bytes:
    out = answer(a.status, a.fields)
    if a.status == Status.OK and a.web_data is not None:
        for frame in clink.web_data_packets(a.web_data, 3):
            out += web_data(frame)
    return out


def conversation(uri: str, *chunks: bytes) -> bytes:
    return uri.encode() + b"\n" + b"".join(chunks)


def web_conversations() -> dict[str, bytes]:
    r = Recorder()
    r.device_online("Local", 0, LOCAL, 0x0A4D000A, 0x0A)
    r.device_online("Bravo", 2, PEER_B, 0x0A4D000B, 0x0B)
    r.push_event(2, "Play")
    r.push_event(5, "Take002.wav")
    r.push_event(8, "01:00:02:03")
    total = r.total_devices()
    count = clink.parse_fields(total.fields[0])[0].value if total.fields else 0
    rows = [from_recorder(r.device_info(i)) for i in range(count)]
    handle = r.take_list_handle("/HDD")
    handle_value = clink.parse_fields(handle.fields[0])[0].value
    c = {
        "devtbl": conversation("/brambleworks/devtbl", from_recorder(total), *rows),
        "devtbl-refused": conversation("/brambleworks/devtbl", answer(Status.FAILURE)),
        "tmcode": conversation("/brambleworks/tmcode", from_recorder(r.displayed_timecode())),
        "framerate": conversation("/brambleworks/framerate", from_recorder(r.displayed_frame_rate())),
        "transport": conversation("/brambleworks/transport", from_recorder(r.transport_state_string()),
                                  from_recorder(r.current_file_name())),
        "settransport-play-file": conversation("/brambleworks/settransport?play=Take%20001.wav",
                                               from_recorder(r.play_file("Take001.wav"))),
        "settransport-ff16": conversation("/brambleworks/settransport?ff16", answer()),
        "getsettings": conversation(
            "/brambleworks/getsettings?SampleRate,InputGain/3,TakeName",
            from_recorder(r.setting_query(clink.SettingQuery("SampleRate", 0))),
            from_recorder(r.setting_query(clink.SettingQuery("InputGain", 3))),
            from_recorder(r.setting_query(clink.SettingQuery("TakeName", 0)))),
        "getsettings-unknown": conversation("/brambleworks/getsettings?Nothing",
                                            from_recorder(r.setting_query(clink.SettingQuery("Nothing", 0)))),
        "setsettinglink": conversation("/brambleworks/setsettinglink?InputGain=1", answer()),
        "setsetting": conversation("/brambleworks/setsetting?InputGain/2=-6", answer()),
        "linksetting": conversation("/brambleworks/linksetting?InputDelay=0", answer(Status.INVALID_PARAMETERS)),
        "update": conversation("/brambleworks/update", from_recorder(r.get_events())),
        "update-silent": conversation("/brambleworks/update", *[b"\x02\x00"] * 3),
        "update-since": conversation("/brambleworks/update?since=1000",
                                     answer(Status.OK, [clink.strings(["2", "Play", "5", "Take002.wav"])])),
        "log": conversation("/brambleworks/log"),
        "log-after": conversation("/brambleworks/log?after=0"),
        "status": conversation("/brambleworks/status"),
        "update-since-lost": conversation("/brambleworks/update?since=999", from_recorder(r.get_events())),
        "gettakelist": conversation("/brambleworks/gettakelist?first", from_recorder(handle),
                                    from_recorder(r.take_list_entry(handle_value, 1))),
        "gettakelist-child": conversation("/brambleworks/gettakelist?child=Day%201",
                                          from_recorder(r.take_list_entry(handle_value, 4, "Day 1"))),
        "gettlentry": conversation("/brambleworks/gettlentry"),
        "invoke-string": conversation("/brambleworks/invoke?RemoteApi/play(QString)/1/10,Take%20002.wav/",
                                      answer(Status.OK, [clink.string("Take002.wav")])),
        "invoke-variant": conversation("/brambleworks/invoke?NetworkManager/deviceInfo(int)/1/13,5,2/",
                                       from_recorder(r.device_info(1))),
        "invoke-enum": conversation("/brambleworks/invoke?RemoteApi/fastForwardPlay(PlaybackSpeed)/1/15,1,x16/",
                                    answer(Status.OK, [clink.encode_field(clink.TypeCode.ENUM, (1, "x16"))])),
        "filedetails": conversation("/brambleworks/filedetails?Take001.wav",
                                    from_recorder(r.file_details("Take001.wav"))),
        "filetracks": conversation("/brambleworks/filetracks?3", from_recorder(r.file_tracks(3))),
        "filetracks-data-first": conversation("/brambleworks/filetracks?1",
                                              web_data(clink.web_data(2, ["Track 1|Boom"]))),
        "getlistsetting": conversation("/brambleworks/getlistsetting?Recent",
                                       from_recorder(r.get_stored_list("Recent"))),
        "setlistsetting": conversation(
            "/brambleworks/setlistsetting?Markers/01:00:10:00,01:00:20:12",
            from_recorder(r.set_stored_list("Markers", 1, 1, ["01:00:10:00", "01:00:20:12"]))),
        "filecopy": conversation("/brambleworks/filecopy?Take001.wav,2", from_recorder(r.copy_file("Take001.wav", 2))),
        "no-endpoint": conversation("/index.html", answer()),
    }
    c.update(full_pages())
    return c


def full_pages() -> dict[str, bytes]:
    """Answers that fill more than a page holds."""
    names = [f"SettingNo{i:02d}" for i in range(32)]
    settings = [answer(Status.OK, [clink.string(f"value-of-setting-{i:02d}"), clink.bool_field(i % 2 == 1)])
                for i in range(32)]
    rows = [answer(Status.OK, [clink.strings([f"Unit {i:02d}", "1", "2", f"10.0.0.{i}", "online", "",
                                              f"host-{i:02d}"])]) for i in range(40)]
    details = [f"Key{i:02d}|value number {i:02d}" for i in range(50)]
    latin1 = [b"\t\xff", b"\x01\xe9"] * 40
    return {
        "getsettings-full": conversation("/brambleworks/getsettings?" + ",".join(names), *settings),
        "devtbl-full": conversation("/brambleworks/devtbl", answer(Status.OK, [clink.int_field(40)]), *rows),
        "filedetails-full": conversation("/brambleworks/filedetails?Take.wav", answer(),
                                         *[web_data(f) for f in clink.web_data_packets(details, 10)]),
        "update-full": conversation("/brambleworks/update",
                                    answer(Status.OK, [clink.strings(["7", ""] * 80)])),
        # The ring's run begins at 1000 in the harness: every event it took.
        "update-since-full": conversation("/brambleworks/update?since=1000",
                                          answer(Status.OK, [clink.strings(["6", "\x01" * 60] * 3)])),
        "invoke-full": conversation("/brambleworks/invoke?RemoteApi/markers()/0",
                                    answer(Status.OK, [clink.strings(latin1)])),
    }


# ---------------------------------------------------------------- host packets

def host_packets() -> dict[str, bytes]:
    call = clink.build_method_call(*TIMECODE, dest=2, tag=0x33)
    reply_b = clink.reply(2, Status.OK, [clink.string("01:00:00:00")])
    web = 4 | (9 << 3)   # a web request for /update in progress
    events = clink.reply(1, Status.OK, [clink.strings(["2", "Play", "8", "01:00:00:01"])])
    return {
        "static-address": b"\x00" + clink.network_info(1) + clink.network_info(2, "192.168.1.10")
        + clink.network_info(3, "255.255.255.0") + clink.network_info(4, "192.168.1.1"),
        "dhcp": b"\x00" + clink.network_info(0, "studio") + clink.network_info(4)
        + clink.network_info(0, "studio") + clink.network_info(4),
        "report-and-nothing": b"\x00" + clink.network_info(5) + clink.network_info(6) + clink.network_info(9),
        "account": b"\x00" + clink.network_info(7, "operator")
        + clink.network_info(8, "0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210"),
        "unit-name": b"\x00" + clink.unit_name("Alpha") + clink.unit_name("Alpha"),
        "webdata-idle": b"\x00" + clink.web_data(2, ["Name|Take001.wav"]),
        "other-classes-for-the-unit": b"\x00" + clink.build_method_call(*TIMECODE)
        + clink.build_frame(0, 0, 0, PacketClass.REPLY, 0),
        "web-answer": bytes((web,)) + events,
        "web-answer-then-data": bytes((4 | (13 << 3),)) + clink.reply(1, Status.OK)
        + clink.web_data(1, ["Name|Take001.wav"]) + clink.web_data(2, ["Tracks|3"]),
        "requests-to-peers": b"\x00" + call + clink.build_method_call(*TIMECODE, dest=3, tag=0x34)
        + clink.build_method_call(*TIMECODE, dest=128) + clink.build_method_call(*TIMECODE, dest=129)
        + clink.build_method_call(*TIMECODE, dest=130) + clink.build_method_call(*TIMECODE, dest=9),
        "reply-to-a-peer": b"\x01" + reply_b,
        "reply-to-a-peer-kind-5": b"\x03" + clink.reply(130, Status.OK),
        "reply-to-nobody": b"\x00" + reply_b + clink.reply(200, Status.OK),
        "noise-then-a-command": b"\x00" + b"\x00\xffZZ" + clink.network_info(6),
        "length-zero": b"\x00" + bytes((0x5A, 0, 0, 0, 0)) + clink.network_info(6),
        "cut-short": b"\x00" + clink.network_info(2, "10.0.0.1")[:9],
    }


# ---------------------------------------------------------------- peer messages

def chunk(selector: int, message: bytes, two_frames: bool = False) -> bytes:
    return bytes((selector,)) + struct.pack("<H", len(message) | (0x8000 if two_frames else 0)) + message


def peer_messages() -> dict[str, bytes]:
    request = clink.build_method_call(*TIMECODE, tag=0x5D)
    good = peer.envelope(3, LOCAL, PEER_B, request)
    reply = peer.envelope(3, LOCAL, PEER_B, clink.reply(0, Status.OK, [clink.string("01:00:00:00")], tag=1))
    status = peer.envelope(3, LOCAL, PEER_B, clink.reply(0, Status.NO_RESPONSE, tag=1))
    beyond = bytearray(good)
    struct.pack_into("<H", beyond, 4, len(good) + 20)
    return {
        "request-answered": chunk(0x10, good),
        "request-silent-host": chunk(0x00, good),
        "request-late-host": chunk(0x20, good),
        "request-kind-5": chunk(0x10, peer.envelope(5, LOCAL, PEER_B, request)),
        "request-kind-4": chunk(0x00, peer.envelope(4, LOCAL, PEER_B, request)),
        "request-unknown-unit": chunk(0x00, peer.envelope(3, LOCAL, "bwkex-ffffff", request)),
        "request-malformed": chunk(0x00, b"") + chunk(0x00, b"BW") + chunk(0x00, good[:76])
        + chunk(0x00, bytes(beyond)) + chunk(0x00, good + bytes(600 - len(good))),
        "reply": chunk(0x11, reply),
        "reply-status": chunk(0x11, status),
        "reply-late": chunk(0x31, reply),
        "reply-other-unit": chunk(0x01, peer.envelope(3, LOCAL, PEER_C, clink.reply(0, Status.OK, tag=1))),
        "reply-kind-4": chunk(0x01, peer.envelope(4, LOCAL, PEER_B, clink.reply(0, Status.OK, tag=1))),
        "both-ways": chunk(0x10, good) + chunk(0x11, reply) + chunk(0x00, good) + chunk(0x11, reply),
        "bytes-behind-the-packet": chunk(0x13, reply + b"\xee" * 4) + chunk(0x12, good + b"\xee" * 4),
        "two-frames": chunk(0x10, good, two_frames=True) + chunk(0x11, reply, two_frames=True)
        + chunk(0x10, good) + chunk(0x11, reply),
    }


# ---------------------------------------------------------------- heartbeats

def heartbeats() -> dict[str, bytes]:
    def hb(selector: int, data: bytes) -> bytes:
        return bytes((selector,)) + struct.pack("<H", len(data)) + data
    bravo = peer.heartbeat("Bravo", PEER_B, "10.77.0.11", "255.255.255.0", 0x02000077000B)
    charlie = peer.heartbeat("Charlie", PEER_C, "10.77.0.12", "255.255.255.0", 0x02000077000C)
    renamed = peer.heartbeat("Bravo 2", PEER_B, "10.77.0.11", "255.255.255.0", 0x02000077000B)
    other_subnet = peer.heartbeat("Far", "bwkex-0000ff", "10.78.0.11", "255.255.255.0", 0xFF)
    wide_mask = peer.heartbeat("Wide", "bwkex-0000fe", "10.77.0.7", "255.255.0.0", 0xFE)
    short_length = bytearray(bravo)
    struct.pack_into("<I", short_length, 4, 24)
    return {
        "two-units": hb(0, bravo) + hb(0, charlie),
        "renamed": hb(0, bravo) + hb(1, renamed),
        "gone-silent": hb(0, bravo) + hb(2, charlie),
        "other-subnets": hb(0, other_subnet) + hb(0, wide_mask),
        "length-24": hb(0, bytes(short_length)),
        "long-names": hb(0, peer.heartbeat("N" * 32, "H" * 32, "10.77.0.13", "255.255.255.0", 0x0D))
        + hb(0, peer.heartbeat("N" * 33, "h", "10.77.0.14", "255.255.255.0", 0x0E)),
        "cut-short": hb(0, bravo[:30]),
        "fixed-part-only": hb(0, bravo[:24]),
        "mac-0": hb(0, peer.heartbeat("Zero", "bwkex-000000", "10.77.0.15", "255.255.255.0", 0)) + hb(2, charlie),
        "host-name-beyond-its-length": hb(0, bytes(bravo[:4]) + struct.pack("<I", len(bravo) - 2) + bravo[8:]),
    }


def main() -> None:
    for target, inputs in (("web_conversation", web_conversations()), ("host_packets", host_packets()),
                           ("peer_messages", peer_messages()), ("heartbeat", heartbeats())):
        for name, data in inputs.items():
            write(target, name, data)
        print(f"{target}: {len(inputs)} inputs")


if __name__ == "__main__":
    main()
