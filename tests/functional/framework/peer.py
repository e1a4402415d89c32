"""What crosses the LAN between units, as the test framework reads it: the
72-byte envelope in front of every frame sent between forwarders, the
heartbeat datagram, and ZeroMQ sockets made inside a unit's namespace so a
test can act as another unit.

Envelope (little-endian):
    0   'B'   1 'W'   2 kind   3 reserved   4..5 message length (72 + frame)
    6..7 reserved   8..39 destination host name   40..71 source host name
Kinds: 1 web request (never leaves a unit), 3 request or reply between units,
4 the same for destination ids above 128, 5 a request from another unit's
web front end.

Heartbeat (little-endian): magic 0x8A210CD4, total length, IPv4 address and
netmask as numbers (first octet most significant), the 48-bit MAC in 8 bytes,
then the unit name and the host name, each zero-terminated.
"""

from __future__ import annotations

import socket
import struct
from dataclasses import dataclass

from . import clink
from .sandbox import in_netns

ENVELOPE_SIZE = 72
KIND_WEB, KIND_PEER, KIND_PEER_HIGH, KIND_PEER_WEB = 1, 3, 4, 5
PEER_PORT = 8800
HEARTBEAT_GROUP, HEARTBEAT_PORT = "225.168.0.65", 63213
HEARTBEAT_MAGIC = 0x8A210CD4


@dataclass
class Envelope:
    kind: int
    length: int
    destination: str
    source: str


def _name(field: bytes) -> str:
    return field.split(b"\x00", 1)[0].decode("utf-8", "replace")


def _name_field(name: str) -> bytes:
    raw = name.encode()[:32]
    return raw + b"\x00" * (32 - len(raw))


def envelope(kind: int, destination: str, source: str, frame: bytes) -> bytes:
    """An envelope and its frame, one message between forwarders."""
    head = b"BW" + bytes((kind, 0)) + struct.pack("<H", ENVELOPE_SIZE + len(frame)) + b"\x00\x00"
    return head + _name_field(destination) + _name_field(source) + frame


def split_message(msg: bytes) -> tuple[Envelope, clink.Packet]:
    if len(msg) < ENVELOPE_SIZE + 7:
        raise clink.ProtocolError(f"message of {len(msg)} bytes")
    length = struct.unpack_from("<H", msg, 4)[0]
    env = Envelope(msg[2], length, _name(msg[8:40]), _name(msg[40:72]))
    return env, clink.decode_frame(msg[ENVELOPE_SIZE:])


@dataclass
class Heartbeat:
    name: str
    host_name: str
    ip: str
    mask: str
    mac: int
    length: int = 0


def _ip_number(text: str) -> int:
    return struct.unpack(">I", socket.inet_aton(text))[0]


def _ip_text(n: int) -> str:
    return socket.inet_ntoa(struct.pack(">I", n))


def heartbeat(name: str, host_name: str, ip: str, mask: str, mac: int) -> bytes:
    n, h = name.encode(), host_name.encode()
    return (struct.pack("<IIIIQ", HEARTBEAT_MAGIC, 26 + len(n) + len(h), _ip_number(ip),
                        _ip_number(mask), mac) + n + b"\x00" + h + b"\x00")


def parse_heartbeat(data: bytes) -> Heartbeat:
    if len(data) < 26:
        raise clink.ProtocolError(f"heartbeat of {len(data)} bytes")
    magic, length, ip, mask, mac = struct.unpack_from("<IIIIQ", data)
    if magic != HEARTBEAT_MAGIC:
        raise clink.ProtocolError(f"heartbeat magic 0x{magic:08x}")
    if length != len(data):
        raise clink.ProtocolError(f"heartbeat length field {length}, {len(data)} bytes sent")
    parts = data[24:].split(b"\x00")
    if len(parts) != 3 or parts[2] != b"":
        raise clink.ProtocolError(f"heartbeat names {data[24:]!r}")
    return Heartbeat(parts[0].decode("utf-8", "replace"), parts[1].decode("utf-8", "replace"),
                     _ip_text(ip), _ip_text(mask), mac, length)


def mac_number(text: str) -> int:
    return int(text.replace(":", ""), 16)


def zmq_context_in(pid: int):
    """A ZeroMQ context whose connections are made in the network namespace
    of pid: its I/O threads, which connect, start from a thread inside it.
    Binding runs in the calling thread, so bind with zmq_bind_in."""
    import zmq

    def make():
        ctx = zmq.Context()
        ctx.socket(zmq.PAIR).close(0)   # the I/O threads start with the first socket
        return ctx
    return in_netns(pid, make)


def zmq_bind_in(pid: int, sock, endpoint: str) -> None:
    in_netns(pid, lambda: sock.bind(endpoint))
