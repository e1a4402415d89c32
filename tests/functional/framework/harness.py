"""A test bed: one LAN and the simulated units on it, each with its host
simulator on the serial line and, when asked for, lighttpd in front.
Used by the pytest fixtures and by scripts/demo."""

from __future__ import annotations

import os
import time
from pathlib import Path
from typing import Callable

from . import clink
from . import sandbox
from . import wire
from .hostsim import HostSim, Record
from .recorder import Recorder
from .webserver import WebServer

READY = ("NetworkManager", "signalLocalDeviceReady()")


def real_wire_default() -> bool:
    """Whether units get the real wire unless a test says: FORWARDER_LINE=uart
    runs a whole scenario file on it."""
    return os.environ.get("FORWARDER_LINE", "") == "uart"


class SimulatedUnit:
    """A unit with its host simulator on the serial line. On the real wire
    (real_wire=True) the line moves 11,520 bytes a second each way and the
    daemon's side holds 4 kB in flight (wire.py); otherwise it is a bare
    pseudo-terminal, as fast as the machine."""

    def __init__(self, lan: sandbox.Lan, *, serial: bool | str = True, web: bool = False,
                 recorder: Recorder | None = None, auth: bool = False,
                 on_record: Callable[[Record], None] | None = None,
                 real_wire: bool | None = None, **unit_options):
        # unit_options: a board's root to lay over the unit and the like (sandbox.Unit).
        self.unit = lan.add_unit(serial=serial, **unit_options)
        self.host: HostSim | None = None
        self.line: wire.UartLine | None = None
        if real_wire is None:
            real_wire = real_wire_default()
        if self.unit.master >= 0 and real_wire:
            library = wire.preload_library(sandbox.forwarder_binary())
            if sandbox.forwarder_launcher():
                raise sandbox.SandboxError(
                    "the real wire is preloaded into a daemon built for this machine; "
                    "a daemon run through an emulator cannot take it")
            if not library.exists():
                raise sandbox.SandboxError(f"{library} is missing; build the uart_line target")
            self.unit.preload = str(library)
            self.line = wire.UartLine(self.unit.master).start()
        if self.unit.master >= 0:
            fd = self.line.host_fd if self.line else self.unit.master
            self.host = HostSim(fd, recorder, log_path=self.unit.root / "host.log",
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
              timeout: float = 10, env: dict | None = None,
              binary=None) -> sandbox.Process:
        """Start the daemon (another build of it when binary is given, `env`
        added to its environment); by default wait until the host has been
        told the daemon is ready, and fail with the daemon's output when it
        is not."""
        # Taken before the start: a daemon that signals at once is not missed.
        after = self.host.now() - 0.001 if self.host is not None else 0.0
        proc = self.unit.start_daemon(list(args), binary=binary, env=env)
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
            if self.line is not None:
                # What the daemon wrote before it stopped still crosses the
                # wire; the host reads it all before it stops listening.
                self.line.drain()
        finally:
            if self.host is not None:
                self.host.stop()
            if self.line is not None:
                self.line.stop()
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
