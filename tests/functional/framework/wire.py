"""The real wire: a unit's host line as slow as the board's UART.

A real unit's host line runs at 115200 baud, 8N1: 11,520 bytes a second,
86.8 µs a byte, and the UART driver's transmit buffer on the daemon's side
holds about 4 kB. A bare pseudo-terminal takes some 20 kB at once and moves
it in no time. In a simulated unit's real-wire mode two pieces make the line
behave like the board's:

  * the daemon's side: uart_line.c, preloaded into the daemon, lets a write
    take only what the 4-kB driver buffer has room for (the rest is refused
    with EAGAIN, as the driver refuses it) and lets poll report the line
    writable only once fewer than 256 bytes wait, the bytes draining at the
    line's rate from the moment they were taken;
  * the host's side: UartLine, between the pseudo-terminal's master and the
    host simulator, hands every byte from the daemon on when it has crossed
    the wire at that rate, and paces the host's bytes towards the daemon the
    same way.

Bytes are handed on in pieces: a frame's header the moment its fifth byte
has crossed, the rest the moment its last has (what reads a frame waits for
those two moments), bytes that are no frame when their run has crossed.
"""

from __future__ import annotations

import collections
import os
import select
import socket
import threading
import time
from pathlib import Path

RATE = 11520                      # bytes a second: 115200 baud, 10 bits a byte
# A thread that sleeps wakes a tenth of a millisecond late or so; the last
# stretch before a piece is due is waited for by watching the clock instead.
SPIN = 0.0003
BYTE_TIME = 1.0 / RATE            # 86.8 µs
DRIVER_BUFFER = 4096              # the daemon's side holds this much in flight
SYNC = 0x5A


def wire_time(n_bytes: int) -> float:
    """Seconds that n bytes take on the line."""
    return n_bytes * BYTE_TIME


def preload_library(binary: Path) -> Path:
    """uart_line.c as built beside the daemon (FORWARDER_UART_LINE names
    another)."""
    named = os.environ.get("FORWARDER_UART_LINE")
    return Path(named) if named else binary.parent / "libuart_line.so"


class FrameCuts:
    """Where the frames in a byte stream end, and their headers: a frame
    starts with the sync byte and is five header bytes plus its length byte.
    Bytes out of step (no sync byte where a frame should start) give no cuts
    until the next sync byte."""

    def __init__(self):
        self.at = 0          # bytes of the current frame seen; 0: expecting a sync byte
        self.size = 0

    def cuts(self, data: bytes) -> list[int]:
        points = []
        for i, b in enumerate(data):
            if self.at == 0:
                if b != SYNC:
                    continue
                self.at = 1
                continue
            self.at += 1
            if self.at == 5:
                self.size = 5 + b
                points.append(i + 1)
            if self.at >= 5 and self.at == self.size:
                if not points or points[-1] != i + 1:
                    points.append(i + 1)
                self.at = 0
        if not points or points[-1] != len(data):
            points.append(len(data))
        return points


class _Direction:
    """One direction of the line: bytes read from `source` are written to
    `sink` when they have crossed the wire."""

    def __init__(self, name: str, source: int, sink: int, stop: threading.Event):
        self.name, self.source, self.sink, self.stop = name, source, sink, stop
        self.busy_until = 0.0
        self.cuts = FrameCuts()
        self.pending: collections.deque = collections.deque()   # (due, bytes)
        self.moved = 0
        self.passes = 0                  # turns of the loop, for drain()
        self.thread = threading.Thread(target=self._run, name=f"wire-{name}", daemon=True)

    def handed_on_since(self, passes: int) -> bool:
        """Whether everything the source held when the thread had made
        `passes` passes has been handed on: a whole pass has begun and ended
        since (its read took what was there) and nothing waits."""
        return self.passes >= passes + 2 and not self.pending

    def _run(self) -> None:
        while not self.stop.is_set():
            now = time.monotonic()
            timeout = min(max(self.pending[0][0] - now - SPIN, 0.0), 0.1) if self.pending else 0.1
            try:
                ready, _, _ = select.select([self.source], [], [], timeout)
                data = os.read(self.source, 65536) if ready else b""
            except OSError:
                # No daemon holds the line at the moment (EIO on the master);
                # bounded by the stop flag like every loop here.
                time.sleep(0.02)
                data = b""
            if ready and not data and not self.pending:
                time.sleep(0.02)
            now = time.monotonic()
            if data:
                start = max(now, self.busy_until)
                prev = 0
                for cut in self.cuts.cuts(data):
                    self.pending.append((start + cut * BYTE_TIME, data[prev:cut]))
                    prev = cut
                self.busy_until = start + len(data) * BYTE_TIME
            if self.pending and not data and self.pending[0][0] - now <= SPIN:
                while time.monotonic() < self.pending[0][0]:
                    pass
                now = time.monotonic()
            due = bytearray()
            while self.pending and self.pending[0][0] <= now:
                due += self.pending.popleft()[1]
            if due:
                self._hand_on(bytes(due))
            self.passes += 1

    def _hand_on(self, data: bytes) -> None:
        view = memoryview(data)
        deadline = time.monotonic() + 2.0
        while view and not self.stop.is_set() and time.monotonic() < deadline:
            try:
                n = os.write(self.sink, view)
            except BlockingIOError:
                select.select([], [self.sink], [], 0.05)
                continue
            except OSError:
                return
            view = view[n:]
            self.moved += n


class UartLine:
    """The host's side of a real-wire line: holds the pseudo-terminal's
    master and gives the host simulator `host_fd`, the far end of the wire."""

    def __init__(self, master: int):
        self.master = master
        host, wire = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sockets = (host, wire)
        self.host_fd = host.fileno()
        self._stop = threading.Event()
        self.to_host = _Direction("to-host", master, wire.fileno(), self._stop)
        self.to_unit = _Direction("to-unit", wire.fileno(), master, self._stop)

    def start(self) -> "UartLine":
        self.to_host.thread.start()
        self.to_unit.thread.start()
        return self

    def drain(self, timeout: float = 5.0) -> bool:
        """Wait until what the daemon has written so far has all crossed to
        the host, as a real UART still sends what its driver took after the
        writer is gone. Bounded by `timeout`."""
        d = self.to_host
        start = d.passes
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if d.handed_on_since(start):
                return True
            time.sleep(0.005)
        return False

    def stop(self) -> None:
        self._stop.set()
        for d in (self.to_host, self.to_unit):
            if d.thread.is_alive():
                d.thread.join(5)
        for s in self._sockets:
            s.close()
