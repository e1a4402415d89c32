"""Pieces the web endpoint tests share: a started unit with lighttpd in
front, and page fetches that check what every answer must have.

Each page is fetched either through lighttpd with curl, as a browser gets
it, or with the framework's FastCGI client for the exact bytes. Every body
is valid JSON or empty, except the two bare-text pages (tmcode, framerate).
"""

from __future__ import annotations

import json

import pytest

from . import clink
from . import webserver
from .clink import PacketClass
from .fastcgi import Response

HEADER_BLOCK = Response.HEADER_BLOCK
PREFIX = "/brambleworks/"
PAGE_LIMIT = 1008   # a page, header block included, stays below this


@pytest.fixture
def web_unit(testbed):
    """One unit, its daemon started, lighttpd in front of it."""
    u = testbed.add_unit(web=True)
    u.start()
    assert u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5), \
        "the daemon does not listen on 127.0.0.1:7000"
    return u


def exact(u, path: str, timeout: float = 10.0) -> bytes:
    """The body of a page read straight from the daemon's socket, after
    checking that it starts with the header block and nothing else."""
    r = webserver.fastcgi_get(u.unit, PREFIX + path, timeout=timeout)
    assert (r.app_status, r.protocol_status) == (0, 0), r
    assert r.stdout.startswith(HEADER_BLOCK), f"{path}: no header block in {r.stdout!r}"
    assert r.stderr == b"", f"{path}: standard error {r.stderr!r}"
    return r.stdout[len(HEADER_BLOCK):]


def page(u, path: str, timeout: float = 15) -> bytes:
    """The body of a page through lighttpd, as a browser gets it."""
    got = u.web.curl(PREFIX + path, timeout=timeout)
    assert got.status == 200, f"{path}: {got.raw_headers}"
    assert got.headers.get("access-control-allow-origin") == "*", got.raw_headers
    return got.body


def json_page(u, path: str, *, via_curl: bool = False):
    """A page that must be JSON (or empty: None)."""
    body = page(u, path) if via_curl else exact(u, path)
    if body == b"":
        return None
    try:
        return json.loads(body)
    except ValueError as e:
        raise AssertionError(f"{path}: body is not JSON ({e}): {body!r}") from None


class Members(list):
    """A JSON object as the list of its (name, value) pairs, in page order,
    repeated names kept."""


def strict_json(body: bytes):
    """The body as JSON read from strict UTF-8, objects as Members."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as e:
        raise AssertionError(f"body is not UTF-8 ({e}): {body!r}") from None
    try:
        return json.loads(text, object_pairs_hook=Members)
    except ValueError as e:
        raise AssertionError(f"body is not JSON ({e}): {body!r}") from None


def whole_pieces_of(got, full, levels: int) -> bool:
    """Whether got is full with pieces left out: down to `levels` levels deep
    an object or array may lack members or items (those there stand in full's
    order); below that everything is whole and equal."""
    if levels == 0 or type(got) is not type(full) or not isinstance(got, list):
        return got == full
    j = 0
    for piece in got:
        while j < len(full):
            if isinstance(got, Members):
                same = piece[0] == full[j][0] and whole_pieces_of(piece[1], full[j][1], levels - 1)
            else:
                same = whole_pieces_of(piece, full[j], levels - 1)
            j += 1
            if same:
                break
        else:
            return False
    return True


def web_requests(u, after: int = 0):
    """Packets the web front end sent to the host (source id 1), from the
    after-th received frame on."""
    return [r for r in u.host.received()[after:] if r.packet.src == 1]


def mark(u) -> int:
    return len(u.host.received())


def web_calls(u, after: int = 0) -> list[tuple]:
    """(object, signature, args) of the web front end's method calls."""
    return [(r.call.obj, r.call.signature, r.call.args)
            for r in web_requests(u, after) if r.call is not None]


def assert_web_frames_well_formed(u, after: int = 0) -> None:
    """Every frame from the web front end: destination 0, source 1, tag 0,
    check bytes that hold."""
    for r in web_requests(u, after):
        p = r.packet
        assert (p.dest, p.src, p.tag) == (0, 1, 0), r.text()
        assert r.check_ok, r.text()
        assert p.cls in (PacketClass.METHOD_CALL, PacketClass.SETTING_QUERY,
                         PacketClass.SETTING_CHANGE, PacketClass.REPLY), r.text()


__all__ = ["web_unit", "exact", "page", "json_page", "web_requests", "web_calls", "mark",
           "assert_web_frames_well_formed", "HEADER_BLOCK", "PAGE_LIMIT", "Members", "strict_json",
           "whole_pieces_of", "clink"]
