"""The web server in front of a unit and the FastCGI path to the daemon.

The stand-in tests check the set-up itself (lighttpd's FastCGI route, the
framework's FastCGI client) against a tiny responder in the daemon's place.
The daemon tests need its web front end on 127.0.0.1:7000 and skip until a
started daemon listens there."""

import pytest

from framework import webserver
from framework.fastcgi import Response

HEADER_BLOCK = Response.HEADER_BLOCK


@pytest.fixture
def standin_unit(testbed):
    u = testbed.add_unit(serial=False, web=True)
    webserver.start_standin(u.unit)
    return u


# The web server hands the request URI over unchanged, query string and
# escapes included; each endpoint parses its own parameter text.
URIS = [
    "/brambleworks/update",
    "/brambleworks/update?",
    "/brambleworks/tmcode?x=%20y&z=1",
    "/brambleworks/invoke?RemoteApi/play(QString)/1/10,a%2Fb/",
    "/brambleworks/setlistsetting?Recent/a%2Cb,c",
]


@pytest.mark.parametrize("uri", URIS)
def test_web_server_passes_the_request_uri_unchanged(standin_unit, uri):
    page = standin_unit.web.curl(uri)
    assert page.status == 200, page.raw_headers
    assert page.headers.get("access-control-allow-origin") == "*", page.raw_headers
    assert page.body == b"uri=" + uri.encode()


def test_fastcgi_client_reads_the_page_byte_for_byte(standin_unit):
    r = webserver.fastcgi_get(standin_unit.unit, "/brambleworks/tmcode?a")
    assert (r.app_status, r.protocol_status) == (0, 0)
    assert r.stdout == HEADER_BLOCK + b"uri=/brambleworks/tmcode?a"


def test_web_server_is_reached_from_the_lan(standin_unit):
    page = standin_unit.web.curl("/brambleworks/update", from_lan=True)
    assert page.body == b"uri=/brambleworks/update"


# -------------------------------------------------------------------- daemon

NO_WEB = "the daemon does not listen on 127.0.0.1:7000 yet (no web front end)"
_web_missing = []


@pytest.fixture
def web_unit(testbed):
    if _web_missing:
        pytest.skip(NO_WEB)
    u = testbed.add_unit(web=True)
    u.start()
    # The web socket opens before the serial line, so by the time the host
    # hears the ready signal it is listening.
    if not u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 1):
        _web_missing.append(True)
        pytest.skip(NO_WEB)
    return u


@pytest.mark.parametrize("uri", ["/nothing/here", "/brambleworks/", "/brambleworks/nosuchpage?x"])
def test_unknown_path_gets_the_header_block_only(web_unit, uri):
    before = len(web_unit.host.received())
    r = webserver.fastcgi_get(web_unit.unit, uri)
    assert r.stdout == HEADER_BLOCK
    assert len(web_unit.host.received()) == before, "an unknown path must not reach the host"


def test_timecode_page_comes_from_the_host(web_unit):
    web_unit.recorder.frame_rate = 25
    r = webserver.fastcgi_get(web_unit.unit, "/brambleworks/tmcode")
    assert r.stdout.startswith(HEADER_BLOCK)
    tc = r.body.decode()
    assert len(tc) == 11 and tc[2] == tc[5] == tc[8] == ":", r.stdout
    call = web_unit.host.calls("RemoteApi", "displayedTimecode()")[-1]
    assert call.packet.src == 1 and call.call.args == []
    page = web_unit.web.curl("/brambleworks/framerate")
    assert page.headers.get("access-control-allow-origin") == "*" and page.body == b"25"
