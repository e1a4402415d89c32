"""A test bed: one LAN and the simulated units on it, each with its host
simulator on the serial line and, when asked for, lighttpd in front.
Used by the pytest fixtures and by scripts/demo."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Callable

from . import clink
from . import sandbox
from .hostsim import HostSim, Record
from .recorder import Recorder
from .webserver import WebServer

READY = ("NetworkManager", "signalLocalDeviceReady()")


class SimulatedUnit:
    def __init__(self, lan: sandbox.Lan, *, serial: bool | str = True, web: bool = False,
                 recorder: Recorder | None = None, auth: bool = False,
                 on_record: Callable[[Record], None] | None = None, **unit_options):
        # unit_options: a board's root to lay over the unit and the like (sandbox.Unit).
        self.unit = lan.add_unit(serial=serial, **unit_options)
        self.host: HostSim | None = None
        if self.unit.master >= 0:
            self.host = HostSim(self.unit.master, recorder, log_path=self.unit.root / "host.log",
                                on_record=on_record).start()
        self.web: WebServer | None = None
        if web:
            self.web = WebServer(self.unit, auth=auth).start()

    # Short names for what tests use most.
    @property
    def name(self) -> str:
        return self.unit.name

    @property
    def address(self) -> str:
        return self.unit.address

    @property
    def mac(self) -> str:
        return self.unit.mac

    @property
    def daemon(self) -> sandbox.Process | None:
        return self.unit.daemon

    @property
    def recorder(self) -> Recorder:
        return self.host.recorder

    def start(self, args: list[str] = (), wait_ready: bool = True,
              timeout: float = 10) -> sandbox.Process:
        """Start the daemon; by default wait until the host has been told the
        daemon is ready, and fail with the daemon's output when it is not."""
        # Taken before the start: a daemon that signals at once is not missed.
        after = self.host.now() - 0.001 if self.host is not None else 0.0
        proc = self.unit.start_daemon(list(args))
        if wait_ready and self.host is not None:
            deadline = time.monotonic() + timeout
            seen = None
            while seen is None and time.monotonic() < deadline:
                running = proc.running()
                seen = self.host.wait_call(*READY, timeout=0.2, after=after)
                if not running:
                    break
            if seen is None:
                raise AssertionError(
                    f"{self.name}: no {READY[1]} within {timeout} s; exit status "
                    f"{proc.returncode}, stderr {proc.stderr()!r}\n{self.host.transcript()}")
        return proc

    def stop(self, timeout: float = 10) -> int | None:
        return self.unit.stop_daemon(timeout)

    def close(self) -> None:
        # The daemon is stopped first, while its host and its web server are
        # still there, as on a unit being shut down.
        try:
            self.unit.stop_daemons()
        finally:
            if self.host is not None:
                self.host.stop()
            self.unit.close()


class Testbed:
    def __init__(self, workdir: Path, subnet: str = "10.77.0"):
        self.workdir = Path(workdir)
        self.lan = sandbox.Lan(self.workdir, subnet)
        self.units: list[SimulatedUnit] = []

    def add_unit(self, **kw) -> SimulatedUnit:
        u = SimulatedUnit(self.lan, **kw)
        self.units.append(u)
        return u

    def host_errors(self) -> list[str]:
        return [f"{u.name}: {e}" for u in self.units if u.host for e in u.host.errors]

    def teardown_problems(self) -> list[str]:
        """What the daemons did wrong when the teardown stopped them."""
        return [f"{u.name}: {e}" for u in self.units
                for e in u.unit.teardown_problems]

    def close(self) -> None:
        for u in self.units:
            try:
                u.close()
            except Exception:
                pass
        self.lan.close()


def wait_until(pred: Callable[[], object], timeout: float, interval: float = 0.05):
    """pred()'s first true value within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(interval)


def ready_frame() -> bytes:
    """The ready signal as the unit must write it: a method call from the
    unit itself (source 0), tag 0, no arguments."""
    return clink.build_method_call(*READY)
