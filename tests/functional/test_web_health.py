"""The unit's health and recent log, from the daemon alone: each kind of
traffic moves its own counter on /brambleworks/status, both pages answer
while the host is silent, and /brambleworks/log shows what the daemon said."""

import logging
import time

import zmq

from framework import clink, peer
from framework.clink import PacketClass, Status
from framework.harness import wait_until
from framework.hostsim import Silent
from framework.web_units import exact, json_page, web_unit  # noqa: F401

log = logging.getLogger(__name__)

TIMECODE = ("RemoteApi", "displayedTimecode()")


def status(u) -> dict:
    page = json_page(u, "status")
    assert page is not None, "an empty status page"
    return page


def moved(before: dict, after: dict, prefix: str = "") -> dict:
    """The counters that changed, by their dotted name, and by how much."""
    out = {}
    for key, value in after.items():
        name = prefix + key
        if isinstance(value, dict):
            out.update(moved(before[key], value, name + "."))
        elif isinstance(value, int) and value != before[key]:
            out[name] = value - before[key]
    return out


IGNORED = {"Uptime", "Host.SilentMs", "Descriptors.Open", "ResidentKiB", "Web.Requests",
           "Host.FramesIn", "Host.FramesOut"}


def changes(before: dict, after: dict) -> dict:
    return {k: v for k, v in moved(before, after).items() if k not in IGNORED}


def test_each_kind_of_traffic_moves_its_counter(web_unit):
    u = web_unit
    s0 = status(u)
    assert s0["Version"] and s0["Version"] != "unknown", s0["Version"]

    log.info("a web request: two frames each way, one request more")
    exact(u, "tmcode")
    s1 = status(u)
    assert s1["Web"]["Requests"] == s0["Web"]["Requests"] + 2, "the tmcode request and this one"
    assert s1["Host"]["FramesOut"] == s0["Host"]["FramesOut"] + 1
    assert s1["Host"]["FramesIn"] == s0["Host"]["FramesIn"] + 1
    assert 0 <= s1["Host"]["SilentMs"] < 2000
    assert changes(s0, s1) == {}

    log.info("a frame whose sync byte is missing, and one with bad check bytes")
    u.host.send_garbage(b"X\x00\x00\x00\x04junk")
    time.sleep(0.8)   # the daemon flushes the line and rests half a second
    frame = bytearray(clink.network_info(5))
    frame[-1] ^= 0x20
    u.host.send(bytes(frame))
    assert wait_until(lambda: status(u)["Host"]["BadCheckBytes"] == 1, 3), status(u)
    s2 = status(u)
    assert changes(s1, s2) == {"Host.BadHeaders": 1, "Host.BadCheckBytes": 1}

    log.info("the host asks a unit that is not there; a stranger asks this unit")
    u.host.request(clink.build_method_call(*TIMECODE, dest=5, tag=0x21))
    ctx = peer.zmq_context_in(u.unit.pid)
    req = ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    try:
        req.connect(f"tcp://{u.address}:{peer.PEER_PORT}")
        req.send(peer.envelope(3, "bwkex-770001", "bwkex-stranger",
                               clink.build_method_call(*TIMECODE, tag=0x22)))
        assert req.poll(3000), "the stranger got no answer"
        env, reply = peer.split_message(req.recv())
        assert reply.status == Status.BUSY
    finally:
        req.close(0)
        ctx.term()
    assert wait_until(lambda: status(u)["Peers"]["Out"]["Failed"] == 1, 3), status(u)
    s3 = status(u)
    assert changes(s2, s3) == {"Peers.Out.Failed": 1, "Peers.In.Received": 1, "Peers.In.Refused": 1}

    log.info("the host falls silent: a request times out; status and log still answer")
    u.host.on(lambda r: r.packet is not None and r.packet.cls == PacketClass.METHOD_CALL, Silent())
    assert exact(u, "tmcode", timeout=12) == b'{"Error":"Request timeout"}'
    s4 = status(u)
    assert changes(s3, s4) == {"Web.TimeOuts": 1}
    assert s4["Host"]["SilentMs"] >= 4500, "the host has not spoken since the time-out began"
    assert s4["Uptime"] >= 5

    lines = json_page(u, "log?after=0")["Lines"]
    texts = [(line["Level"], line["Text"]) for line in lines]
    assert ("i", "Open serial port - ok") in texts, texts
    everything = []
    after = 0
    for _ in range(20):
        page = json_page(u, f"log?after={after}")
        everything += page["Lines"]
        if page["Lines"]:
            after = page["Lines"][-1]["Line"]
        if not page.get("More"):
            break
    numbers = [line["Line"] for line in everything]
    assert numbers == list(range(numbers[0], numbers[-1] + 1)), "lines missed or repeated while following"
    said = [(line["Level"], line["Text"]) for line in everything]
    assert ("r", "CLink pkt header error") in said
    assert ("i", "Param /brambleworks/tmcode") in said
    assert not any("/brambleworks/status" in t or "/brambleworks/log" in t for _, t in said), \
        "the health and log requests themselves are not logged"
