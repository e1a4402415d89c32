"""The host simulator on its own, over a bare pseudo-terminal: the test plays
the daemon's end of the line. Scenario tests rely on these behaviours to
judge the daemon, so they are pinned here. Needs no root."""

import os
import select
import threading
import time
import tty

import pytest

from framework import clink
from framework.clink import PacketClass, Status, TypeCode
from framework.hostsim import HostSim, Late, Raw, Reply, Silent, calls, of_class


class UnitEnd:
    """The daemon's side of the line, driven by hand."""

    def __init__(self, fd):
        self.fd = fd
        self.reader = clink.FrameReader()
        self.queue: list[clink.Packet] = []     # frames read but not yet taken

    def send(self, frame: bytes) -> None:
        os.write(self.fd, frame)

    def call(self, obj, sig, args=(), src=1) -> None:
        self.send(clink.build_method_call(obj, sig, list(args), src=src))

    def frames(self, timeout: float, count: int | None = None) -> list[clink.Packet]:
        """Up to `count` frames (all that come within timeout if None)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and (count is None or len(self.queue) < count):
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                self.queue += [clink.decode_frame(c) for k, c in
                               self.reader.feed(os.read(self.fd, 4096)) if k == "frame"]
        n = len(self.queue) if count is None else count
        out, self.queue = self.queue[:n], self.queue[n:]
        return out

    def one(self, timeout: float = 2.0) -> clink.Packet:
        got = self.frames(timeout, 1)
        assert got, "the host simulator sent nothing"
        return got[0]


@pytest.fixture
def line():
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    sim = HostSim(master).start()
    yield sim, UnitEnd(slave)
    sim.stop()
    os.close(master)
    os.close(slave)


def test_answers_a_web_request_to_the_web_front_end(line):
    sim, unit = line
    unit.call("RemoteApi", "displayedFrameRate()")
    p = unit.one()
    assert (p.dest, p.src, p.cls, p.status) == (1, 0, PacketClass.REPLY, Status.OK)
    assert p.first_field().type == TypeCode.STRING and p.first_field().value == "25"
    assert clink.check_ok(p.raw)


def test_records_frames_and_flags_bad_ones(line):
    sim, unit = line
    good = clink.build_method_call("NetworkManager", "signalLocalDeviceReady()")
    bad = bytearray(good)
    bad[-1] ^= 0x01
    unit.send(b"\x00\x01" + good + bytes(bad))
    assert sim.wait_for(lambda r: r.raw == bytes(bad), 2) is not None
    assert [r.check_ok for r in sim.received()] == [True, False]
    assert len(sim.errors) == 2 and "stray bytes" in sim.errors[0] and "bad check" in sim.errors[1]


@pytest.mark.parametrize("action, expect_status, min_delay", [
    (Reply(Status.FAILURE), Status.FAILURE, 0.0),
    (Reply(Status.OK, (clink.string("x"),), delay=0.4), Status.OK, 0.4),
    (Late(0.4), Status.OK, 0.4),
    (Silent(), None, 0.0),
], ids=["failure", "scripted-late", "late", "silent"])
def test_scripted_answers(line, action, expect_status, min_delay):
    sim, unit = line
    sim.on(calls("RemoteApi", "displayedTimecode()"), action, times=1)
    t0 = time.monotonic()
    unit.call("RemoteApi", "displayedTimecode()")
    got = unit.frames(1.0, 1)
    if expect_status is None:
        assert got == []
    else:
        assert got[0].status == expect_status and time.monotonic() - t0 >= min_delay
    # The rule was for one call only; the next one gets the recorder's answer.
    unit.call("RemoteApi", "displayedTimecode()")
    assert unit.one().status == Status.OK


def test_raw_bytes_and_silence(line):
    sim, unit = line
    sim.on(of_class(PacketClass.SETTING_QUERY), Raw(b"\x13\x37"))
    unit.send(clink.build_raw_frame(0, 1, 0, 19, b"SampleRate\x00\xff\x00\x00\x00\x03"))
    r, _, _ = select.select([unit.fd], [], [], 2)
    assert r and os.read(unit.fd, 16) == b"\x13\x37"
    sim.silent = True
    unit.call("RemoteApi", "transportStateString()")
    assert unit.frames(0.5) == []


def test_settings_with_elements_and_link_flags(line):
    sim, unit = line
    unit.send(clink.build_raw_frame(0, 1, 0, 20, b"InputGain\x00\x00" + clink.string("-6")
                                    + b"\x02\x00"))
    assert unit.one().status == Status.OK
    unit.send(clink.build_raw_frame(0, 1, 0, 20, b"InputGain/2\x00\x03\x0b\x01\x01"))
    assert unit.one().status == Status.OK
    unit.send(clink.build_raw_frame(0, 1, 0, 19, b"InputGain\x00\xff\x02\x00\x00\x03"))
    p = unit.one()
    assert [(f.type, f.value) for f in p.fields()] == [(TypeCode.STRING, "-6"), (TypeCode.BOOL, 1)]
    unit.send(clink.build_raw_frame(0, 1, 0, 19, b"InputGain\x00\xff\x09\x00\x00\x03"))
    assert unit.one().status == Status.OUT_OF_RANGE


def test_async_request_delivers_web_data_after_the_reply(line):
    sim, unit = line
    sim.web_data_per_packet = 4
    unit.call("RemoteApi", "getFileDetailsAsyncRequest(QString)", [clink.string("Take001.wav")])
    first = unit.one()
    assert first.cls == PacketClass.REPLY and first.dest == 1 and first.status == Status.OK
    items, flags = [], []
    for _ in range(10):
        p = unit.one()
        assert (p.cls, p.dest) == (PacketClass.WEB_DATA, 0)
        flags.append(p.sub)
        items += [i.decode() for i in p.body[1:].split(b"\x00")[:-1]]
        # The next packet comes only after the unit's reply to this one.
        assert unit.frames(0.2) == []
        unit.send(clink.build_frame(0, 0, 0, PacketClass.REPLY, 0, zero_dest_in_check=True))
        if p.sub == clink.WEBDATA_LAST:
            break
    assert flags[-1] == 2 and set(flags[:-1]) <= {1} and len(flags) > 1
    assert "Name|Take001.wav" in items and all("|" in i for i in items)


def test_host_commands_wait_for_the_units_reply(line):
    sim, unit = line
    results = {}

    def answer():
        p = unit.one()
        results["seen"] = p
        unit.send(clink.build_frame(0, 0, 0, PacketClass.REPLY, 2, b"\x00", zero_dest_in_check=True))
    t = threading.Thread(target=answer)
    t.start()
    reply = sim.network_info(9, b"x")
    t.join()
    assert results["seen"].raw == clink.network_info(9, b"x")
    assert reply is not None and reply.status == Status.INVALID_PARAMETERS
    assert sim.unit_name("Cart", timeout=0.3) is None, "no reply: the command times out"


def test_requests_to_other_units_and_their_replies(line):
    sim, unit = line
    req = clink.build_method_call("RemoteApi", "displayedTimecode()", dest=3)
    sim.request(req)
    assert unit.one().raw == req
    unit.send(clink.build_frame(0, 3, 0, PacketClass.REPLY, 5, b"\x00", zero_dest_in_check=True))
    got = sim.wait_peer_reply(src=3, timeout=2)
    assert got is not None and got.status == Status.NO_RESPONSE


def test_device_mirror_and_reports(line):
    sim, unit = line
    unit.call("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)",
              [clink.string("Cart"), clink.int_field(2), clink.string("bwkex-770002"),
               clink.encode_field(TypeCode.ULONG, 0x0A4D000C),
               clink.encode_field(TypeCode.ULONGLONG, 0x020000770002)], src=0)
    unit.one()
    unit.call("NetworkManager", "totalDevices()")
    assert unit.one().first_field().value == 3
    unit.call("NetworkManager", "deviceInfo(int)", [clink.int_field(2)])
    row = unit.one().first_field().value
    assert (row[0], row[3], row[6]) == ("Cart", "10.77.0.12", "bwkex-770002")
    unit.call("Dezuro", "setNetConfig(QString,QString,QString,bool)",
              [clink.string("10.77.0.11"), clink.string("255.255.255.0"), clink.string(""),
               clink.bool_field(False)], src=0)
    unit.one()
    assert sim.recorder.net_config.ip == "10.77.0.11" and sim.recorder.net_config.dhcp is False


def test_call_that_does_not_fit_its_signature_is_refused(line):
    # What a browser can spell through the generic invoke page: not a fault
    # of the unit, but not the recorder's method either.
    sim, unit = line
    unit.call("RemoteApi", "play(QString)", [clink.int_field(3)])
    assert unit.one().status == Status.INVALID_PARAMETERS
    assert sim.errors == [] and sim.recorder.transport == 0
