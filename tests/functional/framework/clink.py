"""The host side of the serial link: CLink frames, typed fields, method calls.

This is the test framework's own reading of the wire format, kept apart from
the daemon's code on purpose: the two are written independently so that each
one checks the other.

Frame layout (all numbers little-endian):

    0      sync 'Z'
    1      destination id   (0 local unit, 1 web front end, 2.. peers)
    2      source id
    3      transaction tag
    4      length: bytes after this header, check bytes included
    5      class
    6      subcommand (method calls) or status (replies) or first body byte
    7..    body
    last 2 check bytes, a Fletcher sum modulo 255

Running the Fletcher sums over a whole frame, check bytes included, ends
with both sums at zero; that is how every received frame is tested.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass, field
from typing import Iterable, Sequence

SYNC = 0x5A
HEADER_SIZE = 5
MAX_PACKET = 260
# No typed field may end beyond this offset; keeps a frame within 260 bytes.
FIELD_LIMIT = 258


class PacketClass(enum.IntEnum):
    METHOD_CALL = 18
    SETTING_QUERY = 19
    SETTING_CHANGE = 20
    UNIT_NAME = 208
    NETWORK_INFO = 224
    WEB_DATA = 233
    REPLY = 240


class Status(enum.IntEnum):
    OK = 0
    NOT_SUPPORTED = 1
    INVALID_PARAMETERS = 2
    BUSY = 3
    OUT_OF_RANGE = 4
    NO_RESPONSE = 5
    FAILURE = 7


class TypeCode(enum.IntEnum):
    INVALID = 0
    VOID = 1
    CHAR = 2
    SHORT = 3
    LONG = 4
    INT = 5
    UCHAR = 6
    USHORT = 7
    ULONG = 8
    UINT = 9
    STRING = 10
    BOOL = 11
    HANDLE = 12
    VARIANT = 13
    ARRAY_STRINGS = 14
    ENUM = 15
    LONGLONG = 16
    ULONGLONG = 17


# Fixed value sizes; None marks the kinds whose size travels in the field.
_FIXED_SIZE = {
    TypeCode.INVALID: 0, TypeCode.VOID: 0,
    TypeCode.CHAR: 1, TypeCode.SHORT: 2, TypeCode.LONG: 4, TypeCode.INT: 4,
    TypeCode.UCHAR: 1, TypeCode.USHORT: 2, TypeCode.ULONG: 4, TypeCode.UINT: 4,
    TypeCode.BOOL: 1, TypeCode.HANDLE: 4,
    TypeCode.LONGLONG: 8, TypeCode.ULONGLONG: 8,
}
_SIGNED = {TypeCode.CHAR, TypeCode.SHORT, TypeCode.LONG, TypeCode.INT, TypeCode.LONGLONG}

# The TypeCode the host expects for each parameter type of a signature.
PARAMETER_TYPES = {
    "QString": TypeCode.STRING,
    "int": TypeCode.INT,
    "PlaybackSpeed": TypeCode.INT,
    "TakeAccess": TypeCode.INT,
    "bool": TypeCode.BOOL,
    "ulong": TypeCode.ULONG,
    "quint64": TypeCode.ULONGLONG,
    "QStringList": TypeCode.ARRAY_STRINGS,
}


class ProtocolError(ValueError):
    """Bytes that do not form what they claim to be."""


# ---------------------------------------------------------------- check bytes

def fletcher_sums(data: Iterable[int], sum1: int = 0, sum2: int = 0) -> tuple[int, int]:
    """Both running sums modulo 255, each kept in 0..254."""
    for b in data:
        sum1 += b
        if sum1 > 254:
            sum1 -= 255
        sum2 += sum1
        if sum2 > 254:
            sum2 -= 255
    return sum1, sum2


def check_bytes(covered: bytes) -> bytes:
    """The two check bytes that make the sums over covered + check end at 0."""
    s1, s2 = fletcher_sums(covered)
    t = s1 + s2
    if t > 254:
        t -= 255
    c0 = 255 - t
    s1, s2 = fletcher_sums((c0,), s1, s2)
    c1 = 255 - s1
    return bytes((c0, c1))


def check_ok(frame: bytes) -> bool:
    return fletcher_sums(frame) == (0, 0)


# ---------------------------------------------------------------- frames

@dataclass
class Packet:
    """One decoded frame. `raw` is exactly what travelled on the wire."""
    dest: int
    src: int
    tag: int
    cls: int
    sub: int
    body: bytes
    raw: bytes = b""

    @property
    def status(self) -> int:
        return self.sub

    @property
    def length(self) -> int:
        return self.raw[4] if self.raw else len(self.body) + 4

    def fields(self) -> list["Field"]:
        """Typed fields of a reply body (offset 7 on)."""
        return parse_fields(self.body)

    def first_field(self) -> "Field | None":
        f, _ = parse_field(self.body, 0) if self.body else (None, 0)
        return f

    def describe(self) -> str:
        return describe(self)


def build_frame(dest: int, src: int, tag: int, cls: int, sub: int, body: bytes = b"",
                *, zero_dest_in_check: bool = False) -> bytes:
    """A finished frame with byte 6 = sub and the body behind it."""
    return build_raw_frame(dest, src, tag, cls, bytes((sub & 0xFF,)) + body,
                           zero_dest_in_check=zero_dest_in_check)


def build_raw_frame(dest: int, src: int, tag: int, cls: int, payload: bytes = b"",
                    *, zero_dest_in_check: bool = False) -> bytes:
    """A finished frame whose bytes from offset 6 are `payload`. The host
    computes its check bytes over the frame as sent; `zero_dest_in_check`
    reproduces how the unit makes its own frames (destination 0)."""
    length = 1 + len(payload) + 2
    if length > 255 or length + HEADER_SIZE > MAX_PACKET:
        raise ProtocolError(f"frame of {length + HEADER_SIZE} bytes exceeds {MAX_PACKET}")
    if zero_dest_in_check:
        dest = 0
    covered = bytes((SYNC, dest & 0xFF, src & 0xFF, tag & 0xFF, length, cls & 0xFF)) + payload
    return covered + check_bytes(covered)


def decode_frame(frame: bytes) -> Packet:
    """Decode one complete frame (check bytes are verified separately)."""
    if len(frame) < 7:
        raise ProtocolError(f"frame of {len(frame)} bytes is shorter than 7")
    if frame[0] != SYNC:
        raise ProtocolError(f"sync byte 0x{frame[0]:02x}")
    length = frame[4]
    if length + HEADER_SIZE != len(frame):
        raise ProtocolError(f"length byte {length} does not match {len(frame)} bytes")
    if length < 3:
        raise ProtocolError(f"length byte {length} leaves no room for class and check bytes")
    # length 3: class and check bytes only; byte 6 is then a check byte.
    sub = frame[6] if length >= 4 else 0
    body = frame[7:len(frame) - 2] if length >= 4 else b""
    return Packet(frame[1], frame[2], frame[3], frame[5], sub, bytes(body), bytes(frame))


class FrameReader:
    """Cuts a byte stream into frames. Bytes that cannot start a frame are
    reported as garbage rather than dropped silently."""

    def __init__(self) -> None:
        self.buf = bytearray()

    def feed(self, data: bytes) -> list[tuple[str, bytes]]:
        """Returns ('frame', bytes) and ('garbage', bytes) items in order."""
        self.buf += data
        out: list[tuple[str, bytes]] = []
        while self.buf:
            if self.buf[0] != SYNC:
                n = self.buf.find(bytes((SYNC,)))
                n = len(self.buf) if n < 0 else n
                out.append(("garbage", bytes(self.buf[:n])))
                del self.buf[:n]
                continue
            if len(self.buf) < HEADER_SIZE:
                break
            total = self.buf[4] + HEADER_SIZE
            if len(self.buf) < total:
                break
            out.append(("frame", bytes(self.buf[:total])))
            del self.buf[:total]
        return out

    def pending(self) -> bytes:
        return bytes(self.buf)


# ---------------------------------------------------------------- typed fields

@dataclass
class Field:
    type: int
    value: object
    raw: bytes = b""

    def __repr__(self) -> str:
        try:
            name = TypeCode(self.type).name
        except ValueError:
            name = str(self.type)
        return f"{name}:{self.value!r}"


def _encode_value(tc: int, value) -> bytes:
    tc = TypeCode(tc)
    if tc in _FIXED_SIZE:
        size = _FIXED_SIZE[tc]
        if size == 0:
            return b""
        if isinstance(value, bool):
            value = int(value)
        return (int(value) & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    if tc == TypeCode.STRING:
        text = value.encode() if isinstance(value, str) else bytes(value)
        return text + b"\x00"
    if tc == TypeCode.ARRAY_STRINGS:
        items = [v.encode() if isinstance(v, str) else bytes(v) for v in value]
        if len(items) > 255:
            raise ProtocolError("more than 255 strings in one list")
        return bytes((len(items),)) + b"".join(i + b"\x00" for i in items)
    if tc == TypeCode.ENUM:
        number, name = value
        name = name.encode() if isinstance(name, str) else bytes(name)
        return (int(number) & 0xFFFFFFFF).to_bytes(4, "little") + name + b"\x00"
    if tc == TypeCode.VARIANT:
        inner = value if isinstance(value, (bytes, bytearray)) else encode_field(*value)
        return bytes(inner)
    raise ProtocolError(f"cannot encode type {tc}")


def encode_field(tc: int, value=None) -> bytes:
    """Type byte, length byte, value. Variant values are (type, value) pairs."""
    v = _encode_value(tc, value)
    if len(v) > 255:
        raise ProtocolError(f"value of {len(v)} bytes does not fit one field")
    return bytes((int(tc), len(v))) + v


def string(text: str) -> bytes:
    return encode_field(TypeCode.STRING, text)


def int_field(n: int) -> bytes:
    return encode_field(TypeCode.INT, n)


def bool_field(b: bool) -> bytes:
    return encode_field(TypeCode.BOOL, 1 if b else 0)


def strings(items: Sequence[str]) -> bytes:
    return encode_field(TypeCode.ARRAY_STRINGS, items)


def _decode_value(tc: int, v: bytes):
    try:
        tcode = TypeCode(tc)
    except ValueError:
        return v
    if tcode in _FIXED_SIZE:
        if _FIXED_SIZE[tcode] == 0:
            return None
        if len(v) != _FIXED_SIZE[tcode]:
            raise ProtocolError(f"{tcode.name} field with {len(v)} value bytes")
        return int.from_bytes(v, "little", signed=tcode in _SIGNED)
    if tcode == TypeCode.STRING:
        if not v or v[-1] != 0 or 0 in v[:-1]:
            raise ProtocolError(f"String field {v!r} is not one zero-terminated text")
        return v[:-1].decode("utf-8", "replace")
    if tcode == TypeCode.ARRAY_STRINGS:
        if not v:
            raise ProtocolError("ArrayStrings field without a count byte")
        count, rest = v[0], v[1:]
        parts = rest.split(b"\x00")
        if parts[-1] != b"" or len(parts) - 1 != count:
            raise ProtocolError(f"ArrayStrings count {count} does not match {rest!r}")
        return [p.decode("utf-8", "replace") for p in parts[:-1]]
    if tcode == TypeCode.ENUM:
        if len(v) < 5 or v[-1] != 0:
            raise ProtocolError(f"Enum field {v!r}")
        return (int.from_bytes(v[:4], "little", signed=True), v[4:-1].decode("utf-8", "replace"))
    if tcode == TypeCode.VARIANT:
        inner, end = parse_field(v, 0)
        if end != len(v):
            raise ProtocolError("Variant holds more than one field")
        return inner
    return v


def parse_field(data: bytes, offset: int) -> tuple[Field, int]:
    if offset + 2 > len(data):
        raise ProtocolError(f"field header beyond the end at offset {offset}")
    tc, n = data[offset], data[offset + 1]
    end = offset + 2 + n
    if end > len(data):
        raise ProtocolError(f"field of type {tc} claims {n} bytes, {len(data) - offset - 2} left")
    return Field(tc, _decode_value(tc, data[offset + 2:end]), bytes(data[offset:end])), end


def parse_fields(data: bytes) -> list[Field]:
    out, off = [], 0
    while off < len(data):
        f, off = parse_field(data, off)
        out.append(f)
    return out


# ---------------------------------------------------------------- method calls

@dataclass
class MethodCall:
    obj: str
    signature: str
    args: list = field(default_factory=list)   # decoded values
    arg_fields: list[Field] = field(default_factory=list)

    @property
    def method(self) -> str:
        return self.signature.split("(", 1)[0]

    def parameter_types(self) -> list[str]:
        inner = self.signature[self.signature.find("(") + 1:self.signature.rfind(")")]
        return [p.strip() for p in inner.split(",")] if inner.strip() else []


def method_call_body(obj: str, signature: str, args: Sequence[bytes]) -> bytes:
    """Body from offset 7 of a MethodCall (subcommand 5 is byte 6)."""
    return string(obj) + string(signature) + bytes((1, len(args))) + b"".join(args)


def build_method_call(obj: str, signature: str, args: Sequence[bytes] = (), *,
                      dest: int = 0, src: int = 0, tag: int = 0) -> bytes:
    return build_frame(dest, src, tag, PacketClass.METHOD_CALL, 5,
                       method_call_body(obj, signature, args))


def parse_method_call(pkt: Packet, check_signature: bool = True) -> MethodCall:
    """The call in a MethodCall frame. Its layout is always checked; that the
    arguments match the signature only with check_signature (a browser may
    spell any call through the generic invoke page)."""
    if pkt.cls != PacketClass.METHOD_CALL:
        raise ProtocolError(f"class {pkt.cls} is not a method call")
    if pkt.sub != 5:
        raise ProtocolError(f"method call with subcommand {pkt.sub}")
    body = pkt.body
    obj, off = parse_field(body, 0)
    sig, off = parse_field(body, off)
    if obj.type != TypeCode.STRING or sig.type != TypeCode.STRING:
        raise ProtocolError("object name and signature must be String fields")
    if off + 2 > len(body) or body[off] != 1:
        raise ProtocolError("argument marker 1 missing")
    count = body[off + 1]
    off += 2
    fields: list[Field] = []
    for _ in range(count):
        f, off = parse_field(body, off)
        fields.append(f)
    if off != len(body):
        raise ProtocolError(f"{len(body) - off} bytes after the last argument")
    call = MethodCall(obj.value, sig.value, [f.value for f in fields], fields)
    problem = signature_mismatch(call)
    if check_signature and problem:
        raise ProtocolError(problem)
    return call


def signature_mismatch(call: MethodCall) -> str | None:
    """Why the arguments do not fit the signature, or None."""
    params = call.parameter_types()
    if len(params) != len(call.arg_fields):
        return f"{call.signature} has {len(params)} parameters but {len(call.arg_fields)} arguments"
    for p, f in zip(params, call.arg_fields):
        want = PARAMETER_TYPES.get(p)
        if want is not None and f.type != want:
            return f"argument {p} of {call.signature} sent as type {f.type}"
    return None


# ---------------------------------------------------------------- host packets

def reply(dest: int, status: int = Status.OK, fields: Sequence[bytes] = (), *,
          src: int = 0, tag: int = 0) -> bytes:
    """The host's answer to a request. A failure carries one zero byte, as the
    unit's own failure replies do."""
    body = b"".join(fields)
    if status != Status.OK and not body:
        body = b"\x00"
    return build_frame(dest, src, tag, PacketClass.REPLY, status, body)


def network_info(sub: int, value: bytes | str = b"") -> bytes:
    value = value.encode() if isinstance(value, str) else bytes(value)
    if len(value) > 255:
        raise ProtocolError("network value longer than 255 bytes")
    return build_frame(0, 0, 0, PacketClass.NETWORK_INFO, sub, bytes((len(value),)) + value)


def unit_name(name: str | bytes) -> bytes:
    name = name.encode() if isinstance(name, str) else bytes(name)
    # The name starts at byte 6, where other classes keep their subcommand.
    return build_raw_frame(0, 0, 0, PacketClass.UNIT_NAME, name + b"\x00")


WEBDATA_MORE = 1
WEBDATA_LAST = 2
# Header, class, flag, count and two check bytes leave this much for items.
WEBDATA_ROOM = MAX_PACKET - 10


def web_data(flag: int, items: Sequence[str | bytes]) -> bytes:
    enc = [i.encode() if isinstance(i, str) else bytes(i) for i in items]
    return build_frame(0, 0, 0, PacketClass.WEB_DATA, flag,
                       bytes((len(enc),)) + b"".join(i + b"\x00" for i in enc))


def split_web_data(items: Sequence[str], per_packet: int | None = None) -> list[list[str]]:
    """Spread items over as few WebData packets as fit (or per_packet each)."""
    chunks: list[list[str]] = [[]]
    room = WEBDATA_ROOM
    for item in items:
        size = len(item.encode()) + 1
        if size > WEBDATA_ROOM:
            raise ProtocolError(f"item of {size} bytes fits no WebData packet")
        full = per_packet is not None and len(chunks[-1]) >= per_packet
        if chunks[-1] and (size > room or full or len(chunks[-1]) == 255):
            chunks.append([])
            room = WEBDATA_ROOM
        chunks[-1].append(item)
        room -= size
    return chunks


def web_data_packets(items: Sequence[str], per_packet: int | None = None) -> list[bytes]:
    chunks = split_web_data(items, per_packet)
    return [web_data(WEBDATA_LAST if i == len(chunks) - 1 else WEBDATA_MORE, c)
            for i, c in enumerate(chunks)]


# ---------------------------------------------------------------- settings

@dataclass
class SettingQuery:
    name: str
    index: int


@dataclass
class SettingChange:
    name: str
    link: bool          # link form (flag) or value form
    value: str = ""
    index: int = 0
    flag: int = 0


def parse_setting_query(pkt: Packet) -> SettingQuery:
    # Body from byte 6: name, 0, then 0xFF, index (2 bytes), 0x00, 0x03.
    data = bytes((pkt.sub,)) + pkt.body
    end = data.find(b"\x00")
    if end < 0:
        raise ProtocolError("setting name without terminator")
    rest = data[end + 1:]
    if len(rest) != 5 or rest[0] != 0xFF or rest[3] != 0x00 or rest[4] != 0x03:
        raise ProtocolError(f"setting query tail {rest.hex()}")
    return SettingQuery(data[:end].decode("utf-8", "replace"), rest[1] | rest[2] << 8)


def parse_setting_change(pkt: Packet) -> SettingChange:
    data = bytes((pkt.sub,)) + pkt.body
    end = data.find(b"\x00")
    if end < 0 or end + 1 >= len(data):
        raise ProtocolError("setting change without name terminator and form byte")
    name = data[:end].decode("utf-8", "replace")
    form, rest = data[end + 1], data[end + 2:]
    if form == 0x03:
        f, off = parse_field(rest, 0)
        if f.type != TypeCode.BOOL or off != len(rest):
            raise ProtocolError(f"link form carries {f!r} and {len(rest) - off} more bytes")
        return SettingChange(name, True, flag=f.value)
    if form == 0x00:
        f, off = parse_field(rest, 0)
        if f.type != TypeCode.STRING or len(rest) - off != 2:
            raise ProtocolError(f"value form carries {f!r} and {len(rest) - off} more bytes")
        return SettingChange(name, False, value=f.value, index=rest[off] | rest[off + 1] << 8)
    raise ProtocolError(f"setting change form byte {form}")


# ---------------------------------------------------------------- text

def describe(pkt: Packet) -> str:
    head = f"dst={pkt.dest} src={pkt.src} tag={pkt.tag}"
    try:
        if pkt.cls == PacketClass.METHOD_CALL:
            c = parse_method_call(pkt)
            return f"{head} MethodCall {c.obj}.{c.signature} {c.args}"
        if pkt.cls == PacketClass.REPLY:
            try:
                st = Status(pkt.sub).name
            except ValueError:
                st = str(pkt.sub)
            extra = f" {pkt.fields()}" if pkt.sub == 0 and pkt.body else ""
            return f"{head} Reply {st}{extra}"
        if pkt.cls == PacketClass.SETTING_QUERY:
            q = parse_setting_query(pkt)
            return f"{head} SettingQuery {q.name}/{q.index}"
        if pkt.cls == PacketClass.SETTING_CHANGE:
            c = parse_setting_change(pkt)
            what = f"link={c.flag}" if c.link else f"{c.value!r} /{c.index}"
            return f"{head} SettingChange {c.name} {what}"
        if pkt.cls == PacketClass.NETWORK_INFO:
            return f"{head} NetworkInfo sub={pkt.sub} {pkt.body[1:]!r}"
        if pkt.cls == PacketClass.UNIT_NAME:
            name = (bytes((pkt.sub,)) + pkt.body).split(b"\x00", 1)[0]
            return f"{head} UnitName {name!r}"
        if pkt.cls == PacketClass.WEB_DATA:
            items = [i.decode("utf-8", "replace") for i in pkt.body[1:].split(b"\x00")[:-1]]
            return f"{head} WebData flag={pkt.sub} {items}"
    except ProtocolError as e:
        return f"{head} class {pkt.cls} malformed: {e}"
    return f"{head} class {pkt.cls} sub {pkt.sub} body {pkt.body.hex()}"


def hexdump(data: bytes) -> str:
    return " ".join(f"{b:02X}" for b in data)


def le16(n: int) -> bytes:
    return struct.pack("<H", n & 0xFFFF)
