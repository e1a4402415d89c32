"""The project's reference documents (docs/*.md), read the way the tests
run them.

Three kinds of fenced block carry what the tests execute:

  ```example          a web conversation: requests, what the daemon sends the
                      host, what the host answers, and the body that comes back
  ```items            URL argument items of /invoke and the typed field each one
                      becomes, as bytes
  ```replies          a host's answer field and the body /invoke shows for it
  ```frame id=NAME    one frame of the serial link in hex, one field a line with
                      its comment after two spaces
  ```message id=NAME  an envelope and its frame, as it crosses between units
  ```datagram id=NAME a heartbeat datagram

Lines of an example:

  GET <uri>                 a request (several may follow one another)
  to host:   <request>      a frame the daemon writes to the host, in order:
                            Object.signature(types) and its typed arguments,
                            SettingQuery "name" index N,
                            SettingChange "name" index N String "value",
                            SettingChange "name" link Bool N,
                            or Ok (the daemon's answer to a WebData packet)
  from host: <answer>       the host's answer to the request before it: a status
                            name and its typed fields, "nothing", or a WebData
                            packet: WebData more|last "item", "item"
  body:      <text>         the exact body (after the header block); "(empty)"
                            for none

A body may hold placeholders for what varies from run to run: <name> stands
for a number (a cursor, a count), the same number wherever the name appears
in one example, and a later request's URI may use it (GET
/brambleworks/update?since=<next> asks with the number the body before it
showed); <*> stands for any number; <...> for any text at all (the rest of
a log, a build's name). A body with <...> is held against its schema only
as the unit sends it.

A typed value is a type name and a JSON value: Int 3, String "a b",
ArrayStrings ["a", "b"], Enum [3, "play"], Variant Bool 1, Void.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from pathlib import Path

from . import clink
from .clink import PacketClass, Status, TypeCode

DOCS_DIR = Path(__file__).resolve().parents[3] / "docs"
SCHEMA_DIR = DOCS_DIR / "schemas"

TYPE_BY_NAME = {
    "Invalid": TypeCode.INVALID, "Void": TypeCode.VOID, "Char": TypeCode.CHAR,
    "Short": TypeCode.SHORT, "Long": TypeCode.LONG, "Int": TypeCode.INT,
    "Uchar": TypeCode.UCHAR, "Ushort": TypeCode.USHORT, "Ulong": TypeCode.ULONG,
    "Uint": TypeCode.UINT, "String": TypeCode.STRING, "Bool": TypeCode.BOOL,
    "Handle": TypeCode.HANDLE, "Variant": TypeCode.VARIANT,
    "ArrayStrings": TypeCode.ARRAY_STRINGS, "Enum": TypeCode.ENUM,
    "Longlong": TypeCode.LONGLONG, "Ulonglong": TypeCode.ULONGLONG,
}
STATUS_BY_NAME = {
    "Ok": Status.OK, "NotSupported": Status.NOT_SUPPORTED,
    "InvalidParameters": Status.INVALID_PARAMETERS, "Busy": Status.BUSY,
    "OutOfRange": Status.OUT_OF_RANGE, "NoResponse": Status.NO_RESPONSE,
    "Failure": Status.FAILURE,
}
WEB_ID = 1


class ReferenceError(ValueError):
    """A document block that does not follow its grammar."""


@dataclass
class Block:
    kind: str
    attrs: dict[str, str]
    lines: list[str]
    source: str          # file:line of the opening fence

    @property
    def id(self) -> str:
        return self.attrs.get("id", "")


def blocks(name: str, kind: str | None = None) -> list[Block]:
    """The fenced blocks of docs/<name> (of one kind, or every kind that
    carries something the tests run)."""
    path = DOCS_DIR / name
    out: list[Block] = []
    fence = None
    indent = ""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if fence is None:
            # A block may stand indented inside a list item.
            m = re.match(r"^(\s*)```(\w+)(.*)$", line)
            if m and m.group(2) in ("example", "items", "replies", "frame", "message", "datagram"):
                attrs = dict(re.findall(r"(\w+)=(\S+)", m.group(3)))
                fence = Block(m.group(2), attrs, [], f"{path.name}:{number}")
                indent = m.group(1)
            continue
        if line.strip().startswith("```"):
            if kind is None or fence.kind == kind:
                out.append(fence)
            fence = None
        else:
            fence.lines.append(line[len(indent):] if line.startswith(indent) else line)
    if fence is not None:
        raise ReferenceError(f"{fence.source}: block never closed")
    return out


# ---------------------------------------------------------------- typed values

def parse_typed(text: str, pos: int = 0) -> tuple[bytes, int]:
    """One typed value at text[pos:], encoded as a field; and where it ends."""
    m = re.compile(r"\s*([A-Za-z]+)").match(text, pos)
    if not m or m.group(1) not in TYPE_BY_NAME:
        raise ReferenceError(f"no type name at {text[pos:]!r}")
    tc = TYPE_BY_NAME[m.group(1)]
    pos = m.end()
    if tc in (TypeCode.INVALID, TypeCode.VOID):
        return clink.encode_field(tc), pos
    if tc == TypeCode.VARIANT:
        inner, pos = parse_typed(text, pos)
        return clink.encode_field(tc, inner), pos
    while pos < len(text) and text[pos] == " ":
        pos += 1
    try:
        value, pos = json.JSONDecoder().raw_decode(text, pos)
    except ValueError as e:
        raise ReferenceError(f"no value for {m.group(1)} in {text!r}: {e}") from None
    if tc == TypeCode.ENUM:
        value = tuple(value)
    return clink.encode_field(tc, value), pos


def parse_typed_list(text: str) -> list[bytes]:
    """Typed values separated by commas; an empty text is none."""
    out, pos = [], 0
    text = text.strip()
    while pos < len(text):
        f, pos = parse_typed(text, pos)
        out.append(f)
        rest = text[pos:].lstrip()
        if rest and not rest.startswith(","):
            raise ReferenceError(f"expected ',' before {rest!r}")
        pos = len(text) - len(rest) + (1 if rest else 0)
    return out


def _strings(text: str) -> list[str]:
    """JSON strings separated by commas."""
    return json.loads("[" + text + "]") if text.strip() else []


# ---------------------------------------------------------------- examples

@dataclass
class HostAnswer:
    """What the host does with one request of the daemon."""
    status: int | None                  # None: it stays silent
    fields: list[bytes] = field(default_factory=list)
    web_data: list[tuple[int, list[str]]] = field(default_factory=list)


@dataclass
class Step:
    """One frame the daemon writes to the host, and the host's answer."""
    text: str
    frame: bytes
    is_request: bool                    # False: the daemon's answer to WebData
    answer: HostAnswer | None = None


@dataclass
class Request:
    uri: str
    steps: list[Step] = field(default_factory=list)
    body: bytes | None = None


@dataclass
class Example:
    source: str
    requests: list[Request]

    @property
    def name(self) -> str:
        first = self.requests[0].uri.split("/brambleworks/", 1)[-1]
        return f"{self.source} {first}"


def _to_host_frame(text: str) -> tuple[bytes, bool]:
    """The frame a "to host" line stands for; and whether it is a request."""
    if text == "Ok":
        # The daemon's Ok to a WebData packet: the packet turned round, so
        # both ids are 0.
        return clink.build_frame(0, 0, 0, PacketClass.REPLY, Status.OK), False
    m = re.match(r'^SettingQuery\s+("(?:[^"\\]|\\.)*")\s+index\s+(\d+)$', text)
    if m:
        name = json.loads(m.group(1)).encode()
        index = int(m.group(2))
        payload = name + b"\x00" + bytes((0xFF, index & 0xFF, index >> 8, 0x00, 0x03))
        return clink.build_raw_frame(0, WEB_ID, 0, PacketClass.SETTING_QUERY, payload), True
    m = re.match(r'^SettingChange\s+("(?:[^"\\]|\\.)*")\s+index\s+(\d+)\s+(String .*)$', text)
    if m:
        name = json.loads(m.group(1)).encode()
        index = int(m.group(2))
        value = parse_typed_list(m.group(3))
        payload = name + b"\x00\x00" + b"".join(value) + clink.le16(index)
        return clink.build_raw_frame(0, WEB_ID, 0, PacketClass.SETTING_CHANGE, payload), True
    m = re.match(r'^SettingChange\s+("(?:[^"\\]|\\.)*")\s+link\s+(Bool .*)$', text)
    if m:
        name = json.loads(m.group(1)).encode()
        payload = name + b"\x00\x03" + b"".join(parse_typed_list(m.group(2)))
        return clink.build_raw_frame(0, WEB_ID, 0, PacketClass.SETTING_CHANGE, payload), True
    m = re.match(r"^(\w+)\.(\w+\([^)]*\))\s*(.*)$", text)
    if m:
        args = parse_typed_list(m.group(3))
        return clink.build_method_call(m.group(1), m.group(2), args, src=WEB_ID), True
    raise ReferenceError(f"cannot read the request {text!r}")


def _from_host(text: str, answer: HostAnswer | None) -> HostAnswer:
    if text == "nothing":
        if answer is not None:
            raise ReferenceError("'nothing' after an answer")
        return HostAnswer(None)
    m = re.match(r"^WebData\s+(more|last)\s*(.*)$", text)
    if m:
        if answer is None or answer.status != Status.OK:
            raise ReferenceError("WebData follows an Ok answer")
        flag = clink.WEBDATA_MORE if m.group(1) == "more" else clink.WEBDATA_LAST
        answer.web_data.append((flag, _strings(m.group(2))))
        return answer
    if answer is not None:
        raise ReferenceError(f"a second answer {text!r}")
    name, _, rest = text.partition(",")
    if name.strip() not in STATUS_BY_NAME:
        raise ReferenceError(f"unknown status in {text!r}")
    return HostAnswer(STATUS_BY_NAME[name.strip()], parse_typed_list(rest))


def parse_example(block: Block) -> Example:
    requests: list[Request] = []
    for line in block.lines:
        line = line.rstrip()
        if not line:
            continue
        if line.startswith("GET "):
            requests.append(Request(line[4:].strip()))
            continue
        if not requests:
            raise ReferenceError(f"{block.source}: {line!r} before the first GET")
        req = requests[-1]
        key, sep, value = line.partition(":")
        value = value.strip()
        if not sep:
            raise ReferenceError(f"{block.source}: cannot read {line!r}")
        if key == "to host":
            frame, is_request = _to_host_frame(value)
            req.steps.append(Step(value, frame, is_request))
        elif key == "from host":
            last = next((s for s in reversed(req.steps) if s.is_request), None)
            if last is None:
                raise ReferenceError(f"{block.source}: an answer with no request before it")
            last.answer = _from_host(value, last.answer)
        elif key == "body":
            req.body = b"" if value == "(empty)" else value.encode()
        else:
            raise ReferenceError(f"{block.source}: unknown line {line!r}")
    for req in requests:
        if req.body is None:
            raise ReferenceError(f"{block.source}: {req.uri} has no body line")
        for s in req.steps:
            if s.is_request and s.answer is None:
                raise ReferenceError(f"{block.source}: {s.text} has no answer")
    return Example(block.source, requests)


PLACEHOLDER = re.compile(r"<(\w+|\*|\.\.\.)>")


def fill(text: str, bound: dict[str, str]) -> str:
    """The text with each placeholder that has a value replaced by it."""
    return PLACEHOLDER.sub(lambda m: bound.get(m.group(1), m.group(0)), text)


def match_body(pattern: bytes, body: bytes, bound: dict[str, str]) -> bool:
    """Whether the body is the documented one: placeholders match numbers,
    the same number for the same name; names seen for the first time are
    bound to what they matched."""
    text = pattern.decode()
    regex, names, at = "", [], 0
    for m in PLACEHOLDER.finditer(text):
        regex += re.escape(text[at:m.start()])
        name = m.group(1)
        if name == "*":
            regex += r"-?\d+(?:\.\d+)?"
        elif name == "...":
            regex += r".*?"
        elif name in bound:
            regex += re.escape(bound[name])
        elif name in names:
            regex += f"(?P={name})"
        else:
            regex += rf"(?P<{name}>-?\d+(?:\.\d+)?)"
            names.append(name)
        at = m.end()
    regex += re.escape(text[at:])
    try:
        found = re.fullmatch(regex, body.decode())
    except UnicodeDecodeError:
        return False
    if found is None:
        return False
    bound.update({n: found.group(n) for n in names})
    return True


def sample(text: str) -> str | None:
    """The text with every number placeholder standing as the number 1;
    None for a text with <...>, which has no one sample."""
    if "<...>" in text:
        return None
    return PLACEHOLDER.sub("1", text)


def examples(name: str = "web-api.md") -> list[Example]:
    return [parse_example(b) for b in blocks(name, "example")]


# ---------------------------------------------------------------- tables

def arrow_rows(block: Block) -> list[tuple[str, str]]:
    """The rows "left → right" of an items or replies block."""
    rows = []
    for line in block.lines:
        if not line.strip():
            continue
        left, sep, right = line.partition("→")
        if not sep:
            raise ReferenceError(f"{block.source}: no arrow in {line!r}")
        rows.append((left.strip(), right.strip()))
    return rows


def hex_bytes(block: Block) -> bytes:
    """The bytes of a frame, message or datagram block: hex pairs at the start
    of each line, a comment after two spaces or more."""
    out = bytearray()
    for line in block.lines:
        if not line.strip():
            continue
        m = re.match(r"^([0-9A-Fa-f]{2}(?: [0-9A-Fa-f]{2})*)(?:\s{2,}\S.*)?$", line)
        if not m:
            raise ReferenceError(f"{block.source}: cannot read the bytes of {line!r}")
        out += bytes.fromhex(m.group(1))
    return bytes(out)


def load_schema(name: str) -> dict:
    return json.loads((SCHEMA_DIR / name).read_text())
