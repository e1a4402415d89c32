"""Soak: two units, lighttpd in front of each, kept busy for a couple of
minutes with thousands of mixed web requests and requests between their
hosts, while the host simulators stay silent, answer late, answer with
failure statuses and send garbage on the line.

At the end: every web request got a page (a JSON body, an empty body, the
time-out page, or the bare text of the two text pages); every request a
host sent to the other unit got an answer or a status; each daemon's
resident memory and open descriptors after the run are what they were after
the warm-up; both daemons stop on SIGINT with status 0 and nothing from the
sanitizers on standard error. The figures are printed at the end (pytest
-s shows them) and written to soak.txt in the test's folder.

SOAK_SECONDS sets the length of the measured run (default 75 s, after a
15-s warm-up)."""

from __future__ import annotations

import json
import os
import random
import re
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from framework import clink
from framework import harness
from framework import lan_units
from framework import sandbox
from framework import webserver
from framework.clink import PacketClass, Status
from framework.fastcgi import Response
from framework.hostsim import Late, Reply, Silent

WARM_UP = 15.0
RUN = float(os.environ.get("SOAK_SECONDS", "75"))
TIMEOUT_PAGE = b'{"Error":"Request timeout"}'
BARE_TEXT = ("tmcode", "framerate")
TIMECODE = ("RemoteApi", "displayedTimecode()")
# Every endpoint, with parameters the simulated recorder knows.
WEB_PATHS = [
    "update", "update", "update", "tmcode", "framerate", "transport", "devtbl",
    "getsettings?SampleRate,InputGain/3,TakeName", "setsetting?TakeName=Scene",
    "linksetting?InputGain=1", "setsettinglink?InputDelay=0", "gettakelist?first",
    "gettakelist?next", "gettlentry", "invoke?RemoteApi/displayedFrameRate()/0",
    "filedetails?Take001.wav", "filetracks?1", "getlistsetting?Recent",
    "setlistsetting?Markers/01:00:10:00,01:00:20:12", "filecopy?Take001.wav,2",
    "settransport?stop",
]
# Bytes no frame starts with, and one header that promises nothing.
GARBAGE = [b"\x00\x13\x37 line noise \xff\xfe", b"\xa5" * 40, b"Z\x00\x00\x00\x00"]
SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


@dataclass
class Tally:
    web: dict = field(default_factory=lambda: {"json": 0, "empty": 0, "timeout page": 0, "text": 0})
    web_faults: dict = field(default_factory=lambda: {"silent": 0, "late": 0, "failure status": 0})
    peer: dict = field(default_factory=dict)         # status of the answer -> count
    peer_faults: dict = field(default_factory=lambda: {"silent": 0, "late": 0, "too late": 0,
                                                       "failure status": 0})
    garbage: int = 0
    problems: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def count(self, table: dict, key) -> None:
        with self.lock:
            table[key] = table.get(key, 0) + 1

    def problem(self, text: str) -> None:
        with self.lock:
            self.problems.append(text)


class Load:
    """Workers that pause together, so the daemons can be measured at rest."""

    def __init__(self):
        self.stop = threading.Event()
        self.paused = threading.Event()
        self.idle = threading.Semaphore(0)
        self.workers: list[threading.Thread] = []

    def run(self, fn, *args):
        def loop():
            try:
                while not self.stop.is_set():
                    if self.paused.is_set():
                        self.idle.release()
                        while self.paused.is_set() and not self.stop.is_set():
                            time.sleep(0.02)
                        continue
                    fn(*args)
            finally:
                self.idle.release()
        t = threading.Thread(target=loop, daemon=True)
        t.start()
        self.workers.append(t)

    def rest(self) -> None:
        self.paused.set()
        for _ in self.workers:
            self.idle.acquire(timeout=30)
        time.sleep(1.5)      # in-flight deadlines and late answers run out

    def resume(self) -> None:
        self.paused.clear()

    def end(self) -> None:
        self.stop.set()
        for t in self.workers:
            t.join(30)


def daemon_env() -> dict:
    env = {}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    # A small quarantine, so a sanitized daemon's memory settles within the
    # warm-up like a plain one's; an unsanitized daemon ignores this.
    small = "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"
    env["ASAN_OPTIONS"] = f"{env['ASAN_OPTIONS']}:{small}" if env.get("ASAN_OPTIONS") else small
    return env


def start(u: harness.SimulatedUnit) -> None:
    after = u.host.now() - 0.001
    env = {"PATH": u.unit.path_env, **daemon_env()}
    u.unit.daemon = u.unit.spawn("forwarder", [*sandbox.forwarder_launcher(),
                                               str(sandbox.forwarder_binary())], env=env)
    assert u.host.wait_call(*harness.READY, timeout=15, after=after), u.host.transcript()[-2000:]


def usage(u: harness.SimulatedUnit) -> tuple[int, int]:
    """Resident memory in kB and open descriptors of the unit's daemon."""
    pid = u.daemon.pid
    rss = int(re.search(r"VmRSS:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text()).group(1))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def settle_peers(a, b, rows: dict) -> None:
    """Each unit's host asks the other once more and is answered Ok, so each
    daemon holds its request socket to the other unit, as it does whenever
    its last request was answered: a request that ended at its deadline let
    go of the socket until the next one. Both measurements see the same."""
    for asker, other in ((a, b), (b, a)):
        row = rows[asker.name]
        for tag in range(3):
            before = len(asker.host.peer_replies)
            asker.host.request(clink.build_method_call(*TIMECODE, dest=row, tag=tag))
            reply = asker.host.wait_peer_reply(src=row, timeout=5, after=before)
            if reply is not None and reply.status == Status.OK:
                break
        else:
            raise AssertionError(f"{asker.name}'s host got no Ok from {other.name} to settle on")


def check_page(path: str, body: bytes, tally: Tally, where: str) -> None:
    verb = path.split("?", 1)[0]
    if body == b"":
        tally.count(tally.web, "empty")
    elif body == TIMEOUT_PAGE:
        tally.count(tally.web, "timeout page")
    elif verb in BARE_TEXT:
        tally.count(tally.web, "text")
    else:
        try:
            json.loads(body)
        except ValueError:
            tally.problem(f"{where} /{path}: body neither JSON, empty nor the time-out page: {body!r}")
            return
        tally.count(tally.web, "json")


def web_worker(u, tally: Tally, rng: random.Random, silent_at: list[float], t0: float, n: list) -> None:
    path = rng.choice(WEB_PATHS)
    web_only = lambda r: r.packet is not None and r.packet.src == 1  # noqa: E731
    roll = rng.random()
    if path == "gettlentry":
        pass    # answered without a word to the host: nothing to fault
    elif silent_at and time.monotonic() - t0 >= silent_at[0]:
        silent_at.pop(0)
        u.host.on(web_only, Silent(), times=1)
        tally.count(tally.web_faults, "silent")
    elif roll < 0.06:
        u.host.on(web_only, Reply(status=Status.FAILURE), times=1)
        tally.count(tally.web_faults, "failure status")
    elif roll < 0.12:
        u.host.on(web_only, Late(rng.uniform(0.05, 0.4)), times=1)
        tally.count(tally.web_faults, "late")
    n[0] += 1
    try:
        if n[0] % 50 == 0:
            got = u.web.curl(webserver.PREFIX + path, timeout=15)
            if got.status != 200:
                tally.problem(f"{u.name} /{path} through lighttpd: HTTP {got.status}")
                return
            tally.count(tally.web, "through lighttpd")
            check_page(path, got.body, tally, u.name)
            return
        r = webserver.fastcgi_get(u.unit, webserver.PREFIX + path, timeout=15)
    except Exception as e:      # noqa: BLE001 - a lost page is what this test counts
        tally.problem(f"{u.name} /{path}: no page ({e})")
        return
    if not r.stdout.startswith(Response.HEADER_BLOCK):
        tally.problem(f"{u.name} /{path}: no header block in {r.stdout[:80]!r}")
        return
    check_page(path, r.stdout[len(Response.HEADER_BLOCK):], tally, u.name)


def peer_worker(asker, other, row: int, back_row: int, tally: Tally, rng: random.Random) -> None:
    from_asker = lambda r: (r.packet is not None and r.packet.src == back_row  # noqa: E731
                            and r.packet.cls != PacketClass.REPLY)
    roll = rng.random()
    if roll < 0.02:
        other.host.on(from_asker, Silent(), times=1)
        tally.count(tally.peer_faults, "silent")
    elif roll < 0.04:
        other.host.on(from_asker, Late(1.4), times=1)
        tally.count(tally.peer_faults, "too late")
    elif roll < 0.10:
        other.host.on(from_asker, Late(rng.uniform(0.05, 0.5)), times=1)
        tally.count(tally.peer_faults, "late")
    elif roll < 0.16:
        other.host.on(from_asker, Reply(status=Status.FAILURE), times=1)
        tally.count(tally.peer_faults, "failure status")
    before = len(asker.host.peer_replies)
    asker.host.request(clink.build_method_call(*TIMECODE, dest=row, tag=rng.randrange(256)))
    reply = asker.host.wait_peer_reply(src=row, timeout=5, after=before)
    if reply is None:
        tally.problem(f"{asker.name}'s request to row {row}: no answer and no status")
        return
    known = {int(s) for s in Status}
    tally.count(tally.peer, Status(reply.status).name if reply.status in known else str(reply.status))


def garbage_worker(u, tally: Tally, rng: random.Random, every: float, due: list[float]) -> None:
    if time.monotonic() < due[0]:
        time.sleep(0.1)
        return
    due[0] = time.monotonic() + every * rng.uniform(0.5, 1.5)
    u.host.send_garbage(rng.choice(GARBAGE))
    with tally.lock:
        tally.garbage += 1


def test_two_units_stay_up_and_answer_everything(testbed, tmp_path):
    units = []
    for name in ("Alpha", "Bravo"):
        u = testbed.add_unit(web=True)
        start(u)
        assert u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5)
        answer = u.host.unit_name(name)
        assert answer is not None and answer.status == Status.OK, u.host.transcript()
        units.append(u)
    a, b = units
    assert harness.wait_until(lambda: lan_units.knows(a, b, "Bravo") and lan_units.knows(b, a, "Alpha"), 15), \
        "the units never found each other"
    rows = {a.name: lan_units.row_of(a, b), b.name: lan_units.row_of(b, a)}

    tally = Tally()
    rng_for = {name: random.Random(n) for n, name in enumerate(("web-a", "web-b", "peer-a", "peer-b",
                                                                "garbage-a", "garbage-b"))}
    load = Load()
    t0 = time.monotonic()
    total = WARM_UP + RUN
    # Silence costs the time-out page's five seconds, and web requests are
    # served one at a time: three per unit, spread over the run.
    silent = [[WARM_UP + RUN * f for f in (0.2, 0.5, 0.8)] for _ in units]
    counters = [[0], [0]]
    load.run(web_worker, a, tally, rng_for["web-a"], silent[0], t0, counters[0])
    load.run(web_worker, b, tally, rng_for["web-b"], silent[1], t0, counters[1])
    load.run(peer_worker, a, b, rows[a.name], rows[b.name], tally, rng_for["peer-a"])
    load.run(peer_worker, b, a, rows[b.name], rows[a.name], tally, rng_for["peer-b"])
    load.run(garbage_worker, a, tally, rng_for["garbage-a"], 12.0, [time.monotonic() + 6.0])
    load.run(garbage_worker, b, tally, rng_for["garbage-b"], 12.0, [time.monotonic() + 12.0])

    start_usage = [usage(u) for u in units]
    time.sleep(WARM_UP)
    load.rest()
    settle_peers(a, b, rows)
    warm = [usage(u) for u in units]
    load.resume()
    # Memory as the run goes on, for the record: flat means it stops growing.
    samples = [[w[0]] for w in warm]
    next_sample = time.monotonic() + 10
    while time.monotonic() - t0 < total and all(u.daemon.running() for u in units):
        time.sleep(0.5)
        if time.monotonic() >= next_sample:
            next_sample += 10
            for series, u in zip(samples, units):
                series.append(usage(u)[0])
    load.rest()
    if all(u.daemon.running() for u in units):
        settle_peers(a, b, rows)
    end = [usage(u) for u in units if u.daemon.running()]
    load.end()
    elapsed = time.monotonic() - t0

    web_total = sum(v for k, v in tally.web.items() if k != "through lighttpd")
    peer_total = sum(tally.peer.values())
    lines = [f"soak of {elapsed:.0f} s, two units",
             f"web requests: {web_total} (pages: {tally.web})",
             f"web faults injected: {tally.web_faults}",
             f"host requests to the other unit: {peer_total} (answers by status: {tally.peer})",
             f"peer faults injected: {tally.peer_faults}",
             f"garbage bursts on the serial lines: {tally.garbage}"]
    for u, s, w, e in zip(units, start_usage, warm, end or [(0, 0)] * 2):
        lines.append(f"{u.name}: RSS {s[0]} kB at start, {w[0]} kB after warm-up, {e[0]} kB at the end; "
                     f"descriptors {s[1]}, {w[1]}, {e[1]}")
    for u, series in zip(units, samples):
        lines.append(f"{u.name}: RSS every 10 s under load (kB): {series}")
    statuses = []
    for u in units:
        statuses.append(u.stop(timeout=15))
    lines.append(f"exit statuses on SIGINT: {statuses}")
    report = "\n".join(lines)
    print("\n" + report)
    (tmp_path / "soak.txt").write_text(report + "\n")

    assert all(u.daemon.returncode is not None for u in units), report
    assert len(end) == 2, f"a daemon died during the run\n{report}"
    assert not tally.problems, "\n".join(tally.problems[:20]) + "\n" + report
    assert web_total >= 1000 and peer_total >= 1000, f"too little load for a soak\n{report}"
    for u, w, e in zip(units, warm, end):
        assert e[1] == w[1], f"{u.name}: descriptors {w[1]} after warm-up, {e[1]} at the end\n{report}"
        assert e[0] - w[0] <= 1024, f"{u.name}: RSS grew by {e[0] - w[0]} kB after warm-up\n{report}"
    assert statuses == [0, 0], report
    for u in units:
        err = u.daemon.stderr()
        assert not any(m in err for m in SANITIZER_REPORTS), f"{u.name}: {err.decode(errors='replace')[-3000:]}"
