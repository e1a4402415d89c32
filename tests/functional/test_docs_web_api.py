"""The web API reference (docs/web-api.md) run as written: every example's
requests against a fresh simulated unit whose host answers exactly as the
example says, the daemon's frames to the host compared byte for byte with
the ones the example lists, and the body with the one it shows (its
placeholders standing for the numbers that vary from run to run). The typed
items and answer fields of /invoke are run the same way. Every body is also
held against its schema by the framework's page fetcher."""

import pytest

from framework import clink
from framework import reference
from framework import webserver
from framework.clink import PacketClass, Status
from framework.harness import wait_until
from framework.hostsim import Reply, Silent
from framework.fastcgi import Response

EXAMPLES = reference.examples("web-api.md")
ITEMS = [row for b in reference.blocks("web-api.md", "items") for row in reference.arrow_rows(b)]
REPLIES = [row for b in reference.blocks("web-api.md", "replies") for row in reference.arrow_rows(b)]
PROBE = "/brambleworks/invoke?RemoteApi/probe()/"


@pytest.fixture
def started_unit(testbed):
    u = testbed.add_unit()
    u.start()
    assert u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5), "no web front end on 127.0.0.1:7000"
    return u


def body_of(u, uri: str, timeout: float = 12.0) -> bytes:
    r = webserver.fastcgi_get(u.unit, uri, timeout=timeout)
    assert r.stdout.startswith(Response.HEADER_BLOCK), f"{uri}: {r.stdout!r}"
    return r.stdout[len(Response.HEADER_BLOCK):]


def daemon_frames(u, after: int) -> list:
    """What the daemon wrote to the host for the web since record `after`:
    the web front end's requests (source 1) and its answers to WebData."""
    with u.host._cond:
        recs = list(u.host.records[after:])
    return [r for r in recs if r.direction == "rx" and r.packet is not None
            and (r.packet.src == 1 or (r.packet.cls == PacketClass.REPLY and r.packet.src == 0))]


def host_action(answer: reference.HostAnswer):
    if answer.status is None:
        return Silent()
    return Reply(answer.status, tuple(answer.fields), web_data_packets=answer.web_data or None)


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_example_runs_as_written(started_unit, example):
    u = started_unit
    bound: dict[str, str] = {}
    for req in example.requests:
        after = len(u.host.records)
        u.host.clear_rules()
        for step in reversed(req.steps):
            if step.is_request:
                u.host.on(lambda r, f=step.frame: r.raw == f, host_action(step.answer), times=1)
        uri = reference.fill(req.uri, bound)
        body = body_of(u, uri)
        expected = [s.frame for s in req.steps]
        wait_until(lambda: len(daemon_frames(u, after)) >= len(expected), 2.0)
        got = daemon_frames(u, after)
        shown = "\n".join(r.text() for r in got)
        assert [r.raw for r in got] == expected, (
            f"{example.source} {req.uri}: the frames to the host differ from the example's:\n"
            + "\n".join(f"  expected {s.text}: {clink.hexdump(s.frame)}" for s in req.steps)
            + f"\n  got:\n{shown}")
        assert reference.match_body(req.body, body, bound), (
            f"{example.source} {uri}: body {body!r}, documented {req.body!r}")


def test_invoke_items_become_the_documented_fields(started_unit):
    u = started_unit
    wrong = []
    for item, hex_text in ITEMS:
        after = len(u.host.records)
        u.host.clear_rules()
        u.host.on(lambda r: r.packet is not None and r.packet.src == 1, Reply(Status.OK), times=1)
        body = body_of(u, PROBE + "1/" + item)
        calls = [r for r in daemon_frames(u, after) if r.call is not None]
        field = calls[0].call.arg_fields[0].raw if calls and calls[0].call.arg_fields else None
        if field != bytes.fromhex(hex_text) or body != b"{}":
            wrong.append(f"{item}: field {clink.hexdump(field) if field else None}, "
                         f"documented {hex_text}; body {body!r}")
    assert not wrong, "items that do not become their documented field:\n" + "\n".join(wrong)


def test_invoke_shows_each_answer_field_as_documented(started_unit):
    u = started_unit
    wrong = []
    for value, shown in REPLIES:
        field = reference.parse_typed_list(value)
        u.host.clear_rules()
        u.host.on(lambda r: r.packet is not None and r.packet.src == 1, Reply(Status.OK, tuple(field)), times=1)
        body = body_of(u, PROBE + "0")
        if body != shown.encode():
            wrong.append(f"{value}: body {body!r}, documented {shown}")
    assert not wrong, "answers not shown as documented:\n" + "\n".join(wrong)
