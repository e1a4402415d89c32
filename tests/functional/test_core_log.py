"""The daemon's log outputs, chosen at start with FORWARDER_LOG, and the
studio's log viewer (tools/forwarder-log) reading a unit's multicast lines
from elsewhere on the LAN."""

import json
import logging
import socket
import struct
import sys
from pathlib import Path

import pytest

from framework import clink
from framework.harness import wait_until
from framework.sandbox import socket_in_netns

log = logging.getLogger(__name__)

VIEWER = Path(__file__).resolve().parents[2] / "tools" / "forwarder-log"
LOG_GROUP, LOG_PORT = "225.168.0.66", 63212
FIRST_LINE = "Open serial port - ok"


def group_listener(testbed):
    """A socket in the LAN's namespace that has joined the log group on the bridge."""
    s = socket_in_netns(testbed.lan.pid, socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((LOG_GROUP, LOG_PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(LOG_GROUP) + socket.inet_aton(testbed.lan.gateway))
    s.settimeout(5)
    return s


@pytest.mark.parametrize("setting", ["stdout", "stderr", "file", "mcast", "file,syslog"])
def test_each_output_alone_and_a_bad_value(testbed, setting):
    u = testbed.add_unit()
    listener = group_listener(testbed) if setting == "mcast" else None
    u.start(env={"FORWARDER_LOG": setting})
    path = u.unit.tmp / "Fkex480.log"
    stdout, stderr = u.daemon.stdout, u.daemon.stderr
    line = f"i {FIRST_LINE}\n".encode()
    if setting == "stdout":
        assert wait_until(lambda: line in stdout(), 3), stdout()
        assert line not in stderr() and not path.exists()
    elif setting == "stderr":
        assert wait_until(lambda: line in stderr(), 3), stderr()
        assert line not in stdout() and not path.exists()
    elif setting == "file":
        assert wait_until(lambda: path.exists() and FIRST_LINE.encode() in path.read_bytes(), 3)
        data = path.read_bytes()
        at = data.index(b"\0Fi " + FIRST_LINE.encode() + b"\n")
        assert at >= 8 and data[at - 8:at - 4].strip().isdigit() and data[at - 4:at - 3] == b".", data[:80]
        assert line not in stdout() and line not in stderr()
    elif setting == "mcast":
        seen = []
        while FIRST_LINE.encode() not in b"".join(seen):
            data, (sender, _) = listener.recvfrom(2048)
            assert sender == u.address, f"a log datagram from {sender}"
            seen.append(data)
        datagram = next(d for d in seen if d.endswith(FIRST_LINE.encode() + b"\n"))
        assert datagram[8:12] == b"\0Fi ", datagram
        assert line not in stdout() and not path.exists()
        listener.close()
    else:
        assert wait_until(lambda: b"FORWARDER_LOG" in stderr(), 3), stderr()
        assert stderr().startswith(b'FORWARDER_LOG: "syslog" is none of mcast, file, stdout, stderr; '
                                   b"the log has no outputs\n"), stderr()
        assert line not in stdout() and line not in stderr() and not path.exists(), \
            "a bad value opened an output"
    assert u.daemon.running()


def viewer(testbed, name: str, *args: str):
    """The viewer in the LAN's namespace, on its bridge, for at most 8 s."""
    return testbed.lan.spawn(name, [sys.executable, str(VIEWER), "br0", "--seconds", "8", *args])


def test_the_viewer_shows_each_units_lines_with_its_address_and_name(testbed):
    u = testbed.add_unit()
    everything = viewer(testbed, "viewer-json", "--json")
    errors = viewer(testbed, "viewer-errors", "--json", "--level", "r")
    by_name = viewer(testbed, "viewer-unit", "--unit", "Stage-A", "--color", "never")
    nobody = viewer(testbed, "viewer-nobody", "--unit", "Elsewhere")
    # The viewers are listening once their sockets are there; a second is plenty.
    wait_until(lambda: False, 1.0)
    u.start(env={"FORWARDER_LOG": "mcast"})
    # The unit gets its name from the host; its heartbeat carries it.
    assert u.host.command(clink.unit_name("Stage-A")) is not None
    wait_until(lambda: False, 2.5)
    log.info("a line at level r: the host line's sync byte missing")
    u.host.send_garbage(b"X\x00\x00\x00\x04junk")
    for p in (everything, errors, by_name, nobody):
        assert p.wait(15) == 0, f"{p.name}: {p.stderr()!r}"

    records = [json.loads(line) for line in everything.stdout().decode().splitlines()]
    assert records, "the viewer saw nothing"
    assert {r["address"] for r in records} == {u.address}
    assert {"stamp", "tag", "level", "text", "unit", "received"} <= set(records[0])
    texts = [r["text"] for r in records]
    assert FIRST_LINE in texts, texts[:5]
    assert all(r["tag"] == "F" for r in records)
    named = [r for r in records if r["unit"] == "Stage-A"]
    assert named and named[-1]["text"] in texts[-5:], "once its heartbeat came, the unit's lines carry its name"

    wrong = [json.loads(line) for line in errors.stdout().decode().splitlines()]
    assert wrong and all(r["level"] == "r" for r in wrong), wrong
    assert "CLink pkt header error" in [r["text"] for r in wrong]

    lines = by_name.stdout().decode().splitlines()
    assert lines, "nothing for the unit by its name"
    assert all(line.split()[:2] == [u.address, "Stage-A"] for line in lines), lines[:3]
    assert "\033[" not in "".join(lines)
    assert nobody.stdout() == b"", "a unit filter let another unit's lines through"
