"""The framework's own reading of the wire formats (the serial link, the
envelope between units, the heartbeat), checked against the exact bytes the
system's documents give. The host simulator and the scenario tests judge the
daemon with this code, so it has to be right on its own. Needs no root."""

import random

import pytest

from framework import clink
from framework import peer
from framework.clink import TypeCode
from framework.recorder import Recorder


def h(text: str) -> bytes:
    return bytes.fromhex(text)


# ---------------------------------------------------------------- frames

@pytest.mark.parametrize("frame, expect", [
    # A Reply from the web front end (source 1), tag 0, status Ok.
    (clink.build_frame(0, 1, 0, 240, 0, zero_dest_in_check=True), "5A 00 01 00 04 F0 00 44 6B"),
    # Start a frame and finish it at once: length 3, class and check bytes only.
    (clink.build_raw_frame(7, 0, 0, 1, zero_dest_in_check=True), None),
], ids=["reply-ok", "empty"])
def test_documented_frames(frame, expect):
    if expect:
        assert frame == h(expect)
    assert frame[1] == 0 and clink.check_ok(frame)


@pytest.mark.parametrize("target", [2, 5, 127])
def test_no_response_status_frame(target):
    frame = clink.build_frame(0, target, 0, 240, 5, b"\x00", zero_dest_in_check=True)
    assert frame[:8] == bytes((0x5A, 0, target, 0, 5, 0xF0, 5, 0)) and len(frame) == 10
    assert clink.check_ok(frame)


def test_check_bytes_close_every_frame_and_are_never_zero():
    rnd = random.Random(20240301)
    saw_255 = False
    for n in range(2000):
        body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 40)))
        frame = clink.build_frame(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256),
                                  rnd.choice([18, 19, 240]), rnd.randrange(256), body)
        assert clink.check_ok(frame), clink.hexdump(frame)
        assert frame[-2] != 0 and frame[-1] != 0
        saw_255 |= frame[-2] == 255
    assert saw_255, "check byte 0 is 255 (not 0) when the two sums add up to 255"


def test_a_changed_byte_is_noticed():
    frame = clink.build_method_call("NetworkManager", "signalLocalDeviceReady()")
    for i in range(len(frame)):
        for delta in (1, 0x80, 254):
            bad = bytearray(frame)
            bad[i] = (bad[i] + delta) % 256
            if (bad[i] - frame[i]) % 255:     # 0x00 and 0xFF weigh the same mod 255
                assert not clink.check_ok(bytes(bad)), f"byte {i} changed by {delta}"


def test_frame_reader_reassembles_and_reports_stray_bytes():
    a = clink.reply(1, 0, [clink.string("01:00:00:00")])
    b = clink.build_method_call("RemoteApi", "play()")
    stream = b"\x00\x13" + a + b
    r = clink.FrameReader()
    out = []
    for i in range(0, len(stream), 3):          # arrives three bytes at a time
        out += r.feed(stream[i:i + 3])
    garbage = b"".join(c for k, c in out if k == "garbage")
    assert garbage == b"\x00\x13"
    assert [c for k, c in out if k == "frame"] == [a, b] and r.pending() == b""


# ---------------------------------------------------------------- typed fields

@pytest.mark.parametrize("tc, value, expect", [
    (TypeCode.INT, -1, "05 04 FF FF FF FF"),
    (TypeCode.UCHAR, 300, "06 01 2C"),
    (TypeCode.ARRAY_STRINGS, [], "0E 01 00"),
    (TypeCode.ARRAY_STRINGS, ["a", "b"], "0E 05 02 61 00 62 00"),
    (TypeCode.ENUM, (3, "play"), "0F 09 03 00 00 00 70 6C 61 79 00"),
    (TypeCode.VARIANT, (TypeCode.INT, 42), "0D 06 05 04 2A 00 00 00"),
    (TypeCode.STRING, "a b", "0A 04 61 20 62 00"),
    (TypeCode.BOOL, True, "0B 01 01"),
    (TypeCode.ULONGLONG, 0x020000770001, "11 08 01 00 77 00 00 02 00 00"),
    (TypeCode.VOID, None, "01 00"),
])
def test_typed_field_bytes(tc, value, expect):
    enc = clink.encode_field(tc, value)
    assert enc == h(expect)
    field, end = clink.parse_field(enc, 0)
    assert end == len(enc) and field.type == tc


def test_variant_nests():
    enc = clink.encode_field(TypeCode.VARIANT, (TypeCode.VARIANT, (TypeCode.INT, 42)))
    assert enc == h("0D 08 0D 06 05 04 2A 00 00 00")
    assert clink.parse_field(enc, 0)[0].value.value.value == 42


@pytest.mark.parametrize("raw", [
    "0A 03 61 62 63",          # String without its terminator
    "0A 04 61 00 62 00",       # String with a zero inside
    "0E 04 03 61 00 62",       # ArrayStrings whose count claims three
    "05 02 01 00",             # Int with two value bytes
    "0A 09 61 00",             # length beyond the bytes that arrived
])
def test_malformed_fields_are_refused(raw):
    with pytest.raises(clink.ProtocolError):
        clink.parse_field(h(raw), 0)


# ---------------------------------------------------------------- method calls

def test_method_call_layout():
    frame = clink.build_method_call("NetworkManager", "deviceInfo(int)", [clink.int_field(3)],
                                    src=1)
    expect = (b"\x5a\x00\x01\x00" + bytes((len(frame) - 5,)) + b"\x12\x05"
              + b"\x0a\x0fNetworkManager\x00" + b"\x0a\x10deviceInfo(int)\x00"
              + b"\x01\x01" + b"\x05\x04\x03\x00\x00\x00")
    assert frame[:-2] == expect
    call = clink.parse_method_call(clink.decode_frame(frame))
    assert (call.obj, call.signature, call.args) == ("NetworkManager", "deviceInfo(int)", [3])


def _call_frame(body: bytes, sub: int = 5) -> clink.Packet:
    return clink.decode_frame(clink.build_frame(0, 0, 0, 18, sub, body))


@pytest.mark.parametrize("body, sub", [
    (clink.method_call_body("RemoteApi", "play(QString)", [clink.int_field(1)]), 5),
    (clink.method_call_body("RemoteApi", "play(QString)", []), 5),
    (clink.method_call_body("RemoteApi", "play()", [clink.string("x")]), 5),
    (clink.string("RemoteApi") + clink.string("play()") + b"\x00\x00", 5),
    (clink.method_call_body("RemoteApi", "play()", []) + b"\x00", 5),
    (clink.method_call_body("RemoteApi", "play()", []), 4),
], ids=["wrong-type", "missing-arg", "extra-arg", "no-marker", "trailing", "subcommand"])
def test_malformed_method_calls_are_refused(body, sub):
    with pytest.raises(clink.ProtocolError):
        clink.parse_method_call(_call_frame(body, sub))


# ---------------------------------------------------------------- settings

@pytest.mark.parametrize("payload, expect", [
    (b"X\x00\xff\x03\x00\x00\x03", clink.SettingQuery("X", 3)),
    (b"\x00\xff\x00\x00\x00\x03", clink.SettingQuery("", 0)),
])
def test_setting_query(payload, expect):
    pkt = clink.decode_frame(clink.build_raw_frame(0, 1, 0, 19, payload))
    assert clink.parse_setting_query(pkt) == expect


@pytest.mark.parametrize("payload, expect", [
    (b"Gain\x00\x00" + clink.string("a,b") + b"\x10\x00",
     clink.SettingChange("Gain", False, value="a,b", index=16)),
    (b"A\x00\x03\x0b\x01\x01", clink.SettingChange("A", True, flag=1)),
    (b"A/2\x00\x03\x0b\x01\x02", clink.SettingChange("A/2", True, flag=2)),
])
def test_setting_change(payload, expect):
    pkt = clink.decode_frame(clink.build_raw_frame(0, 1, 0, 20, payload))
    assert clink.parse_setting_change(pkt) == expect


# ---------------------------------------------------------------- host packets

@pytest.mark.parametrize("frame, expect", [
    (clink.network_info(2, "192.168.1.10"), b"\xe0\x02\x0c192.168.1.10"),
    (clink.network_info(5), b"\xe0\x05\x00"),
    (clink.unit_name("Cart A"), b"\xd0Cart A\x00"),
    (clink.web_data(2, ["A|1", "B|2"]), b"\xe9\x02\x02A|1\x00B|2\x00"),
])
def test_host_commands(frame, expect):
    assert frame[:2] == b"\x5a\x00" and frame[5:-2] == expect and clink.check_ok(frame)


@pytest.mark.parametrize("items, per_packet, sizes", [
    ([], None, [0]),
    (["x" * 100] * 5, None, [2, 2, 1]),
    (["a", "b", "c"], 1, [1, 1, 1]),
    (["x" * 248], None, [1]),
])
def test_web_data_spreads_items_over_frames(items, per_packet, sizes):
    frames = clink.web_data_packets(items, per_packet)
    assert [f[7] for f in frames] == sizes
    assert [f[6] for f in frames] == [1] * (len(sizes) - 1) + [2]
    assert all(len(f) <= clink.MAX_PACKET for f in frames)


def test_event_list_fits_one_reply_and_loses_nothing():
    rec = Recorder()
    for i in range(40):
        rec.push_event(6, f"message number {i}")
    got = []
    for _ in range(10):
        frame = clink.reply(1, 0, rec.get_events().fields)
        assert len(frame) <= clink.MAX_PACKET
        items = clink.decode_frame(frame).first_field().value
        assert len(items) % 2 == 0
        got += items
        if not items:
            break
    assert got[1::2] == [f"message number {i}" for i in range(40)]


# ---------------------------------------------------------------- between units

def test_status_reply_message_between_units():
    frame = clink.build_frame(0, 4, 9, 240, 5, b"\x00", zero_dest_in_check=True)
    msg = peer.envelope(peer.KIND_PEER, "bwkex-770001", "bwkex-770002", frame)
    assert len(msg) == 82 and msg[:6] == b"BW\x03\x00\x52\x00"
    assert msg[8:21] == b"bwkex-770001\x00" and msg[40:53] == b"bwkex-770002\x00"
    env, pkt = peer.split_message(msg)
    assert (env.kind, env.length, env.destination, env.source) == (3, 82, "bwkex-770001",
                                                                    "bwkex-770002")
    assert (pkt.src, pkt.tag, pkt.status) == (4, 9, 5)


def test_envelope_name_of_32_characters_has_no_terminator():
    msg = peer.envelope(peer.KIND_PEER, "d" * 32, "s" * 40, clink.reply(0))
    assert msg[8:40] == b"d" * 32 and msg[40:72] == b"s" * 32
    assert peer.split_message(msg)[0].source == "s" * 32


def test_heartbeat_datagram():
    data = peer.heartbeat("Cart", "bwkex-0a0b0c", "10.77.0.11", "255.255.255.0",
                          peer.mac_number("00:11:22:0a:0b:0c"))
    assert len(data) == 26 + 4 + 12
    assert data[:24] == bytes.fromhex("D40C218A 2A000000 0B004D0A 00FFFFFF 0C0B0A2211000000")
    hb = peer.parse_heartbeat(data)
    assert (hb.name, hb.host_name, hb.ip, hb.mask, hb.mac) == (
        "Cart", "bwkex-0a0b0c", "10.77.0.11", "255.255.255.0", 0x0011220A0B0C)
