"""The frames docs/host-link.md and docs/peers.md mark "as the forwarder sends
it", compared byte for byte with what the running daemon writes: the start-up
calls, the answers to the host's commands, a web request and its WebData, a
request carried to another unit and back, the reply message between units,
the NoResponse of a silent host and the deviceOffline of a unit that stops.
The documents' example units are the framework's first two units."""

import json

from framework import lan_units
from framework import reference
from framework import webserver
from framework.clink import PacketClass, Status
from framework.harness import wait_until
from framework.hostsim import Raw, Reply, Silent
from framework.fastcgi import Response

DOC = {b.id: reference.hex_bytes(b) for name in ("host-link.md", "peers.md") for b in reference.blocks(name)}
READY = ("NetworkManager", "signalLocalDeviceReady()")
ONLINE = ("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)")
NET_CONFIG = ("Dezuro", "setNetConfig(QString,QString,QString,bool)")
OFFLINE = ("NetworkManager", "deviceOffline(QString,int)")


def exactly(frame: bytes):
    return lambda r: r.raw == frame


def body_of(u, uri: str) -> bytes:
    r = webserver.fastcgi_get(u.unit, uri)
    assert r.stdout.startswith(Response.HEADER_BLOCK), r.stdout
    return r.stdout[len(Response.HEADER_BLOCK):]


def since(u, after: int):
    with u.host._cond:
        return [r for r in u.host.records[after:] if r.direction == "rx" and r.packet is not None]


def test_unit_as_the_host_sees_it(testbed):
    u = testbed.add_unit()
    assert (u.mac, u.address) == ("02:00:00:77:00:01", "10.77.0.11"), "the documents' example unit"
    u.start()
    calls = [r for r in u.host.received() if r.call is not None]
    ready = u.host.calls(*READY)[0]
    first = calls[0]
    assert (first.call.obj, first.call.signature) == ONLINE and first.call.args[:2] == ["", 0], first.text()
    assert first.call.args[3] == 0 and calls.index(ready) == 1, "deviceOnline for row 0 with address 0, then ready"
    assert ready.raw == DOC["ready"], ready.text()

    config = u.host.wait_call(*NET_CONFIG, timeout=3)
    assert config is not None and config.raw == DOC["set-net-config"], u.host.transcript()
    online = [r for r in u.host.calls(*ONLINE) if r.t < config.t]
    assert online[-1].call.args[3] == 0x0A4D000B, "row 0 reported again with its address before setNetConfig"

    after = len(u.host.records)
    answer = u.host.command(DOC["unit-name"])
    assert answer is not None and answer.raw == DOC["command-ok"], u.host.transcript()
    renamed = [r for r in since(u, after) if r.call is not None and (r.call.obj, r.call.signature) == ONLINE]
    assert renamed and renamed[0].raw == DOC["device-online"], u.host.transcript()
    frames = since(u, after)
    assert frames.index(renamed[0]) < [r.raw for r in frames].index(DOC["command-ok"]), \
        "deviceOnline is written before the Ok to UnitName"

    assert u.host.command(DOC["netinfo-address"]).raw == DOC["command-ok"]
    assert u.host.command(DOC["netinfo-unknown"]).raw == DOC["command-invalid"]


def test_web_exchanges_as_documented(testbed):
    u = testbed.add_unit()
    u.start()
    after = len(u.host.records)
    u.host.on(exactly(DOC["web-request"]), Raw(DOC["web-reply"]), times=1)
    assert body_of(u, "/brambleworks/tmcode") == b"01:00:00:00"
    assert [r.raw for r in since(u, after) if r.packet.src == 1] == [DOC["web-request"]]

    u.host.on(exactly(DOC["setting-query"]), Raw(DOC["setting-reply"]), times=1)
    assert json.loads(body_of(u, "/brambleworks/getsettings?InputGain/3")) == {
        "Settings": {"InputGain/3": "-6"}, "Linked": {"InputGain/3": 0}}

    after = len(u.host.records)
    u.host.on(lambda r: r.packet.src == 1,
              Reply(Status.OK, web_data_packets=[(2, ["01:00:10:00", "01:00:20:12"])]), times=1)
    assert body_of(u, "/brambleworks/getlistsetting?Markers") == b'{"Markers":["01:00:10:00","01:00:20:12"]}'
    sent = [r.raw for r in u.host.sent() if r.packet and r.packet.cls == PacketClass.WEB_DATA]
    assert sent[-1] == DOC["webdata-last"]
    acks = wait_until(lambda: [r.raw for r in since(u, after) if r.packet.cls == PacketClass.REPLY], 2)
    assert acks == [DOC["command-ok"]]


def test_request_to_another_unit_as_documented(testbed):
    a, b = lan_units.start_named(testbed, ["Cart A", "Cart B"])
    assert (lan_units.row_of(a, b), lan_units.row_of(b, a)) == (2, 2)

    b.host.on(exactly(DOC["peer-request-delivered"]), Raw(DOC["peer-reply"]), times=1)
    before = len(a.host.peer_replies)
    a.host.request(DOC["peer-request"])
    got = b.host.wait_for(exactly(DOC["peer-request-delivered"]), timeout=3)
    assert got is not None, b.host.transcript()
    reply = lan_units.wait_reply_from(a, 2, before, timeout=3)
    assert reply is not None and reply.raw == DOC["peer-reply-delivered"], a.host.transcript()

    # The same request as a message of its own, from inside A: B's reply message.
    raw = lan_units.RawPeer(a, b)
    try:
        b.host.on(exactly(DOC["peer-request-delivered"]), Raw(DOC["peer-reply"]), times=1)
        assert raw.ask(DOC["peer-message-request"]) == DOC["peer-message-reply"]
    finally:
        raw.close()

    b.host.on(lambda r: r.packet.src == 2 and r.packet.cls != PacketClass.REPLY, Silent(), times=1)
    before = len(a.host.peer_replies)
    a.host.request(DOC["peer-request"])
    reply = lan_units.wait_reply_from(a, 2, before, timeout=3)
    assert reply is not None and reply.raw == DOC["peer-no-response"], a.host.transcript()

    b.stop()
    gone = a.host.wait_call(*OFFLINE, timeout=10)
    assert gone is not None and gone.raw == DOC["device-offline"], a.host.transcript()
