"""The reference documents in docs/ checked without a unit: every frame,
message and datagram shown in hex against the framework's own codec, every
example body against its endpoint's schema, the schemas themselves, the page
checker that every scenario runs, and the links between the documents. Needs
no root."""

import json
import re

import pytest

from framework import clink
from framework import page_schemas
from framework import peer
from framework import reference
from framework.clink import Status, TypeCode
from framework.reference import DOCS_DIR

MAC = 0x020000770001
IP_A = "10.77.0.11"


def call(obj, signature, *args, src=0, dest=0):
    return clink.build_method_call(obj, signature, list(args), src=src, dest=dest)


def with_tag(frame: bytes, tag: int) -> bytes:
    """A frame whose tag was written after its check bytes were computed, as a
    forwarder does before it sends a frame on to another unit."""
    return frame[:3] + bytes((tag,)) + frame[4:]


TIMECODE = clink.string("01:00:00:00")

# What each documented frame is, built with the framework's codec.
FRAMES = {
    "worked-example": clink.reply(1, Status.OK),
    "web-request": call("RemoteApi", "displayedTimecode()", src=1),
    "web-reply": clink.reply(1, Status.OK, [TIMECODE]),
    "setting-query": clink.build_raw_frame(0, 1, 0, clink.PacketClass.SETTING_QUERY,
                                           b"InputGain\x00\xff" + clink.le16(3) + b"\x00\x03"),
    "setting-reply": clink.reply(1, Status.OK, [clink.string("-6"), clink.bool_field(False)]),
    "webdata-last": clink.web_data(clink.WEBDATA_LAST, ["01:00:10:00", "01:00:20:12"]),
    "command-ok": clink.build_frame(0, 0, 0, clink.PacketClass.REPLY, Status.OK),
    "ready": call("NetworkManager", "signalLocalDeviceReady()"),
    "device-online": call("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)",
                          clink.string("Cart A"), clink.int_field(0), clink.string("bwkex-770001"),
                          clink.encode_field(TypeCode.ULONG, 0x0A4D000B),
                          clink.encode_field(TypeCode.ULONGLONG, MAC)),
    "set-net-config": call("Dezuro", "setNetConfig(QString,QString,QString,bool)",
                           clink.string(IP_A), clink.string("255.255.255.0"), clink.string(""),
                           clink.bool_field(False)),
    "device-offline": call("NetworkManager", "deviceOffline(QString,int)",
                           clink.string("Cart B"), clink.int_field(2)),
    "cable": call("NetworkManager", "rxCableConnectChanged(bool)", clink.bool_field(True)),
    "unit-name": clink.unit_name("Cart A"),
    "netinfo-address": clink.network_info(2, IP_A),
    "netinfo-unknown": clink.network_info(9),
    "command-invalid": clink.build_frame(0, 0, 0, clink.PacketClass.REPLY, Status.INVALID_PARAMETERS, b"\x00"),
    "peer-request": call("RemoteApi", "displayedTimecode()", dest=2),
    "peer-request-delivered": call("RemoteApi", "displayedTimecode()", src=2),
    "peer-reply": clink.reply(2, Status.OK, [TIMECODE]),
    "peer-reply-delivered": clink.build_frame(0, 2, 0, clink.PacketClass.REPLY, Status.OK, TIMECODE),
    "peer-no-response": clink.build_frame(0, 2, 0, clink.PacketClass.REPLY, Status.NO_RESPONSE, b"\x00"),
}
MESSAGES = {
    "peer-message-request": peer.envelope(peer.KIND_PEER, "bwkex-770002", "bwkex-770001",
                                          with_tag(FRAMES["peer-request"], 1)),
    "peer-message-reply": peer.envelope(peer.KIND_PEER, "bwkex-770001", "bwkex-770002",
                                        with_tag(FRAMES["peer-reply"], 1)),
}
DATAGRAMS = {
    "heartbeat": peer.heartbeat("Cart A", "bwkex-770001", IP_A, "255.255.255.0", MAC),
}
BUILT = {"frame": FRAMES, "message": MESSAGES, "datagram": DATAGRAMS}
HEX_BLOCKS = [b for name in ("host-link.md", "peers.md") for b in reference.blocks(name)]


@pytest.mark.parametrize("block", HEX_BLOCKS, ids=[f"{b.kind}:{b.id}" for b in HEX_BLOCKS])
def test_documented_bytes_are_what_the_codec_builds(block):
    shown = reference.hex_bytes(block)
    built = BUILT[block.kind].get(block.id)
    assert built is not None, f"{block.source}: no builder for {block.kind} {block.id!r}"
    assert shown == built, (f"{block.source} {block.id}:\n  shown {clink.hexdump(shown)}\n"
                            f"  built {clink.hexdump(built)}")
    if block.kind == "frame":
        clink.decode_frame(shown)
        assert clink.check_ok(shown), f"{block.id}: the check bytes do not hold"
    elif block.kind == "message":
        env, pkt = peer.split_message(shown)
        assert env.length == len(shown)
    else:
        assert peer.parse_heartbeat(shown).length == len(shown)


def test_every_builder_is_shown_once():
    ids = [(b.kind, b.id) for b in HEX_BLOCKS]
    assert len(ids) == len(set(ids)), "a block id is used twice"
    shown = set(ids)
    unused = [(k, i) for k, table in BUILT.items() for i in table if (k, i) not in shown]
    assert not unused, f"built but not shown: {unused}"


def test_the_checksum_walkthrough_matches_the_worked_example():
    text = (DOCS_DIR / "host-link.md").read_text()
    rows = re.search(r"\| Byte \|(.*)\|\n\|[-| ]+\|\n\| sum1 \|(.*)\|\n\| sum2 \|(.*)\|", text)
    assert rows, "the sums table of the worked example is missing"
    data = bytes.fromhex(rows.group(1).replace("|", " "))
    sums1 = [int(v) for v in rows.group(2).split("|")]
    sums2 = [int(v) for v in rows.group(3).split("|")]
    assert data == FRAMES["worked-example"][:-2]
    s1 = s2 = 0
    for b, want1, want2 in zip(data, sums1, sums2):
        s1, s2 = clink.fletcher_sums((b,), s1, s2)
        assert (s1, s2) == (want1, want2)


# ---------------------------------------------------------------- web examples

EXAMPLES = reference.examples("web-api.md")


def test_every_endpoint_has_an_example_and_a_section():
    text = (DOCS_DIR / "web-api.md").read_text()
    used = {page_schemas.endpoint_of(r.uri)[0] for e in EXAMPLES for r in e.requests
            if page_schemas.endpoint_of(r.uri)}
    for verb, _ in page_schemas.ENDPOINTS:
        assert verb in used, f"/brambleworks/{verb} has no example"
        assert re.search(rf"^### .*/brambleworks/{verb}\b", text, re.M), f"no section for {verb}"


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_example_bodies_follow_their_schemas(example):
    for req in example.requests:
        body = reference.sample(req.body.decode())
        if body is not None:
            page_schemas.check_body(reference.sample(req.uri), body.encode())


def test_items_and_replies_tables_are_readable():
    items = [r for b in reference.blocks("web-api.md", "items") for r in reference.arrow_rows(b)]
    replies = [r for b in reference.blocks("web-api.md", "replies") for r in reference.arrow_rows(b)]
    assert items and replies
    for item, hex_text in items:
        field, end = clink.parse_field(bytes.fromhex(hex_text), 0)
        assert end == len(bytes.fromhex(hex_text)), item
    for value, shown in replies:
        assert len(reference.parse_typed_list(value)) == 1, value
        page_schemas.check_body("/brambleworks/invoke?x", shown.encode())


# ---------------------------------------------------------------- schemas

def test_schemas_are_valid_and_all_in_use():
    on_disk = sorted(p.name for p in reference.SCHEMA_DIR.glob("*.json"))
    assert on_disk == page_schemas.SCHEMA_FILES
    for name in on_disk:
        page_schemas.validator(name)


@pytest.mark.parametrize("uri, body", [
    ("/brambleworks/update", b'{"Error":"Request timeout"}'),
    ("/brambleworks/settransport?play", b'{"Error":"Request timeout"}'),
    ("/brambleworks/devtbl", b""),
    ("/brambleworks/tmcode", b"01:00:00:00"),
    ("/brambleworks/getsettings?A", b'{"Settings":{"A":"1"}}'),
    ("/brambleworks/update", b'{"Transport":"Play","99":"x","Transport":"Stop"}'),
    ("/brambleworks/invoke?x", b'{"Variant":{"Enum":{"play":"-3"}}}'),
    ("/brambleworks/invoke?x", b"{}"),
    ("/brambleworks/getlistsetting?Recent", b'{"Recent":[]}'),
    ("/nothing", b""),
])
def test_page_checker_accepts(uri, body):
    page_schemas.check_body(uri, body)


@pytest.mark.parametrize("uri, body", [
    ("/nothing", b"x"),
    ("/brambleworks/gettlentry", b'{"Error":"Request timeout"}'),
    ("/brambleworks/settransport?play", b"{}"),
    ("/brambleworks/transport", b'{"Transport":"Play","File":"x"}'),
    ("/brambleworks/transport", b'{"Transport":"Play","FileName":""}'),
    ("/brambleworks/update", b'{"Transport":1}'),
    ("/brambleworks/update", b'{"DevTable":"x"}'),
    ("/brambleworks/update", b'{"Unknown":"x"}'),
    ("/brambleworks/getsettings?A", b'{"Settings":{"A":"1"},"Linked":{"A":"0"}}'),
    ("/brambleworks/invoke?x", b'{"Int":"1","String":"x"}'),
    ("/brambleworks/invoke?x", b'{"Int":1}'),
    ("/brambleworks/invoke?x", b'{"Variant":{"Int":"x"}}'),
    ("/brambleworks/devtbl", b'{"DevTable":[[]]}'),
    ("/brambleworks/filedetails?a", b'{"FileDetails":{"A":"1"'),
    ("/brambleworks/getlistsetting?a", b'{"a":[],"b":[]}'),
    ("/brambleworks/gettakelist", b'{"TakeList":["a"]}'),
])
def test_page_checker_refuses(uri, body):
    with pytest.raises(page_schemas.PageError):
        page_schemas.check_body(uri, body)


# ---------------------------------------------------------------- links

def _anchors(text: str) -> set[str]:
    out = set()
    for title in re.findall(r"^#+ (.*)$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        out.add(slug)
    return out


@pytest.mark.parametrize("name", ["README.md", "docs/web-api.md", "docs/host-link.md", "docs/peers.md"])
def test_links_between_the_documents_resolve(name):
    root = DOCS_DIR.parent
    path = root / name
    text = path.read_text()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"^[a-z]+:", target):
            continue
        file_part, _, anchor = target.partition("#")
        dest = (path.parent / file_part).resolve() if file_part else path
        assert dest.exists(), f"{name}: link to {target} names no file"
        if anchor and dest.suffix == ".md":
            assert anchor in _anchors(dest.read_text()), f"{name}: no heading for #{anchor} in {dest.name}"


def test_readme_links_every_reference():
    text = (DOCS_DIR.parent / "README.md").read_text()
    for doc in ("docs/web-api.md", "docs/host-link.md", "docs/peers.md", "docs/schemas"):
        assert f"]({doc}" in text, f"README does not link {doc}"


def test_schemas_parse_as_json_files():
    for p in reference.SCHEMA_DIR.glob("*.json"):
        assert json.loads(p.read_text())["$schema"].endswith("2020-12/schema"), p.name
