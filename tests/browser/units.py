"""Simulated units for the browser tests, driven one JSON line at a time.

The Node tests start this program (as root, on the system Python) and write
requests to its standard input, one JSON object a line:

    {"id": 1, "op": "add_unit"}

and read one answer a line: {"id": 1, "ok": true, "result": ...} or
{"id": 1, "ok": false, "error": "..."}. Each unit is the functional tests'
simulated unit (namespaces, the real daemon, the host simulator on its
serial line, lighttpd in front with the digest login and the control panel
as its document root), given its name and network account by its host, and
reached from this machine through a relay on 127.0.0.1 that counts the
requests in flight. End of input tears everything down.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "functional"))

from framework import clink, harness, sandbox, webserver  # noqa: E402
from framework.clink import PacketClass  # noqa: E402
from framework.hostsim import Late, Reply, calls  # noqa: E402
from framework.relay import Relay  # noqa: E402

USER, PASSWORD = "operator", "studio"


class Units:
    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.bed = harness.Testbed(workdir, "10.78.0")
        self.relays: list[Relay] = []

    def unit(self, index: int) -> harness.SimulatedUnit:
        return self.bed.units[index]

    # -- units -------------------------------------------------------------

    def op_add_unit(self, name: str | None = None) -> dict:
        u = self.bed.add_unit(web=True, auth=True)
        u.unit.name = name or u.unit.name
        self._start(u)
        relay = Relay(self.bed.lan, u.address)
        self.relays.append(relay)
        return {"index": len(self.bed.units) - 1, "name": u.name, "address": u.address,
                "url": relay.url(), "user": USER, "password": PASSWORD}

    def _start(self, u: harness.SimulatedUnit) -> None:
        u.start()
        assert u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5), "no web front end"
        answer = u.host.unit_name(u.name)
        assert answer is not None and answer.status == clink.Status.OK, "unit name not taken"
        assert webserver.give_account(u.host, USER, PASSWORD), "account not taken"

    def op_stop_daemon(self, unit: int) -> int | None:
        return self.unit(unit).stop(5)

    def op_start_daemon(self, unit: int) -> None:
        self._start(self.unit(unit))

    def op_stop_web(self, unit: int) -> None:
        self.unit(unit).web.stop()

    def op_start_web(self, unit: int) -> None:
        self.unit(unit).web.start()

    def op_account(self, unit: int, password: str) -> bool:
        """The host gives the unit a new password for its account."""
        return webserver.give_account(self.unit(unit).host, USER, password)

    # -- the host ------------------------------------------------------------

    def op_host(self, unit: int, silent: bool | None = None, delay: float | None = None) -> None:
        host = self.unit(unit).host
        if silent is not None:
            host.silent = silent
        if delay is not None:
            host.reply_delay = delay

    def op_garbage(self, unit: int) -> None:
        """Bytes that begin no frame: the daemon logs an error and flushes its line."""
        self.unit(unit).host.send_garbage(b"X\x00\x00\x00\x04junk")

    def op_event(self, unit: int, code: int, value: str = "") -> None:
        self.unit(unit).recorder.push_event(code, value)

    def op_events_once(self, unit: int, strings: list[str]) -> None:
        """The next event poll gets exactly this list of key/value strings."""
        self.unit(unit).host.on(calls("RemoteApi", "getEvents()"),
                                Reply(fields=(clink.strings(strings),)), times=1)

    def op_slow_events(self, unit: int, delay: float, times: int) -> None:
        """The next `times` event polls are answered `delay` seconds late."""
        self.unit(unit).host.on(calls("RemoteApi", "getEvents()"), Late(delay), times=times)

    def op_overflow_events(self, unit: int) -> None:
        rec = self.unit(unit).recorder
        for i in range(rec.max_events + 1):
            rec.push_event(99, f"filler {i}")

    def op_set_setting(self, unit: int, name: str, values: list[str], event: bool = True) -> None:
        rec = self.unit(unit).recorder
        with rec.lock:
            rec.settings[name].values[:] = values
        if event:
            rec.push_event(3, name)

    def op_set_list(self, unit: int, name: str, items: list[str]) -> None:
        rec = self.unit(unit).recorder
        with rec.lock:
            rec.stored_lists[name] = list(items)

    def op_recorder(self, unit: int) -> dict:
        rec = self.unit(unit).recorder
        with rec.lock:
            return {
                "transport": rec.TRANSPORT_TEXT[rec.transport],
                "file": rec.current_file,
                "timecode": rec.timecode(),
                "settings": {k: {"values": list(s.values), "linked": s.linked} for k, s in rec.settings.items()},
                "lists": {k: list(v) for k, v in rec.stored_lists.items()},
                "copies": [list(c) for c in rec.copies],
                "devices": sorted(rec.devices),
            }

    def op_web_calls(self, unit: int, after: float = 0.0) -> list[dict]:
        """What the web front end asked the host after time `after` (host
        simulator seconds): method calls and setting packets."""
        out = []
        for r in self.unit(unit).host.received():
            p = r.packet
            if r.t <= after or p.src != 1:
                continue
            if r.call is not None:
                out.append({"t": r.t, "call": r.call.signature, "obj": r.call.obj, "args": _plain(r.call.args)})
            elif p.cls == PacketClass.SETTING_CHANGE:
                c = clink.parse_setting_change(p)
                out.append({"t": r.t, "change": c.name, "link": c.link, "value": c.value,
                            "index": c.index, "flag": c.flag})
            elif p.cls == PacketClass.SETTING_QUERY:
                q = clink.parse_setting_query(p)
                out.append({"t": r.t, "query": q.name, "index": q.index})
        return out

    def op_host_time(self, unit: int) -> float:
        return self.unit(unit).host.now()

    def op_host_traffic(self, unit: int, after: float = 0.0) -> dict:
        """The web front end's share of the serial line after time `after`:
        its requests and the host's answers to them, frames and bytes."""
        frames = size = 0
        for r in self.unit(unit).host.records:
            p = r.packet
            if r.t <= after or p is None:
                continue
            mine = (r.direction == "rx" and p.src == 1) or (r.direction == "tx" and p.dest == 1) \
                or p.cls == PacketClass.WEB_DATA
            if mine:
                frames += 1
                size += len(r.raw)
        return {"frames": frames, "bytes": size, "now": self.unit(unit).host.now()}

    # -- the relay -----------------------------------------------------------

    def op_relay(self, unit: int, reset: bool = False) -> dict:
        relay = self.relays[unit]
        s = relay.snapshot()
        if reset:
            relay.reset()
        now = time.monotonic()
        done = [e for e in s.exchanges if e.end is not None]
        return {
            "in_flight": s.in_flight,
            "max_in_flight": s.max_in_flight,
            "requests": len(s.exchanges),
            "open_seconds": sum(e.end - e.start for e in done),
            "span_seconds": (now - s.exchanges[0].start) if s.exchanges else 0.0,
            "paths": [e.path for e in s.exchanges],
        }

    def close(self) -> list[str]:
        """Tears everything down; what went wrong underneath meanwhile: bad
        frames from a daemon, a daemon that did not stop as it should."""
        for r in self.relays:
            r.close()
        self.bed.close()
        return self.bed.host_errors() + self.bed.teardown_problems()


def _plain(args):
    return [a if isinstance(a, (str, int, float, bool)) or a is None else
            (list(a) if isinstance(a, (list, tuple)) else str(a)) for a in args]


def main() -> int:
    if not sandbox.is_root():
        print(json.dumps({"id": 0, "ok": False, "error": "simulated units need root"}), flush=True)
        return 77
    keep = os.environ.get("PANEL_UNITS_DIR")
    workdir = Path(keep) if keep else Path(tempfile.mkdtemp(prefix="panel-units-"))
    if keep:
        shutil.rmtree(workdir, ignore_errors=True)
        workdir.mkdir(parents=True)
    units = Units(workdir)
    print(json.dumps({"id": 0, "ok": True, "result": "ready"}), flush=True)
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            msg = json.loads(line)
            args = {k: v for k, v in msg.items() if k not in ("id", "op")}
            try:
                result = getattr(units, f"op_{msg['op']}")(**args)
                answer = {"id": msg["id"], "ok": True, "result": result}
            except Exception as e:  # reported to the test, which fails with it
                answer = {"id": msg["id"], "ok": False,
                          "error": f"{e!r}\n{traceback.format_exc()}"}
            print(json.dumps(answer), flush=True)
    finally:
        problems = units.close()
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)
    for p in problems:
        print(f"units: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        sandbox.close_all()
