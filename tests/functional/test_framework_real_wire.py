"""The real wire itself (framework/wire.py, uart_line.c): the daemon's side
holds 4 kB in flight as a UART driver does and is writable again only as the
line drains; the host's side moves bytes both ways at 11,520 bytes a second.
These run on a bare pseudo-terminal pair, without a unit."""

import os
import select
import subprocess
import sys
import time
import tty

import pytest

from framework import clink, sandbox, wire

LIBRARY = wire.preload_library(sandbox.forwarder_binary())

pytestmark = pytest.mark.skipif(not LIBRARY.exists(), reason=f"{LIBRARY} is not built (target uart_line)")

# A program whose writes go through the preloaded line, reporting what the
# driver took and when it was writable again.
WRITER = r"""
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
taken = os.write(fd, b"x" * 10000)
# What drained meanwhile has room again: a byte every 86.8 us.
extra = 0
refused = False
try:
    for _ in range(1000):
        extra += os.write(fd, b"x")
except BlockingIOError:
    refused = True
t0 = time.monotonic()
p = select.poll()
p.register(fd, select.POLLOUT)
ready = p.poll(5000)
waited = time.monotonic() - t0
more = os.write(fd, b"y" * 10000)
os.set_blocking(fd, True)
t1 = time.monotonic()
os.write(fd, b"z" * 300)
blocked = time.monotonic() - t1
print(taken, extra, refused, bool(ready), f"{waited:.4f}", more, f"{blocked:.4f}")
"""


@pytest.fixture
def pty_pair():
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    yield master, slave
    for fd in (master, slave):
        os.close(fd)


def read_for(fd: int, want: int, timeout: float) -> tuple[bytes, float]:
    """Up to `want` bytes from fd, and when the last of them came."""
    got = b""
    last = time.monotonic()
    deadline = last + timeout
    while len(got) < want and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            got += os.read(fd, 65536)
            last = time.monotonic()
    return got, last


def test_daemon_side_takes_4_kB_and_is_writable_again_as_the_line_drains(pty_pair):
    master, slave = pty_pair
    path = os.ttyname(slave)
    env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": str(LIBRARY), "UART_LINE_DEVICE": path}
    proc = subprocess.Popen([sys.executable, "-c", WRITER, path], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=20)
    taken, extra, refused, ready, waited, more, blocked = out.split()
    # The pseudo-terminal keeps what the driver took; the host reads it now.
    received, _ = read_for(master, int(taken) + int(extra) + int(more) + 300, 5)
    assert (int(taken), refused, ready) == (4096, "True", "True"), (out, err)
    assert int(extra) < 200, f"a byte's room every 86.8 µs, no more: {out}"
    # Writable once fewer than 256 bytes wait: 3841 bytes of 86.8 µs.
    assert float(waited) >= 0.9 * wire.wire_time(4096 - 255), out
    assert float(waited) < 3.0, out
    # Taken a moment later, a little more than 3840 bytes have room.
    assert 3840 <= int(more) <= 3840 + 60, f"a write takes what the driver has room for: {out}"
    # A blocking writer waits for room for all of its bytes instead of being refused.
    assert float(blocked) >= 0.8 * wire.wire_time(300 - 60), out
    assert received == b"x" * (4096 + int(extra)) + b"y" * int(more) + b"z" * 300


def test_line_moves_11520_bytes_a_second_each_way(pty_pair):
    master, slave = pty_pair
    line = wire.UartLine(master).start()
    try:
        frames = [clink.build_method_call("RemoteApi", "displayedTimecode()", tag=i) for i in range(50)]
        stream = b"".join(frames)
        for name, write_fd, read_fd in (("host to unit", line.host_fd, slave),
                                        ("unit to host", slave, line.host_fd)):
            t0 = time.monotonic()
            os.write(write_fd, stream)
            got, last = read_for(read_fd, len(stream), 10)
            took = last - t0
            assert got == stream, f"{name}: the frames arrive whole and in order"
            assert took >= 0.95 * wire.wire_time(len(stream)), \
                f"{name}: {len(stream)} bytes in {took:.3f} s, faster than the wire"
            assert took < wire.wire_time(len(stream)) + 2.0, f"{name}: {took:.3f} s"
    finally:
        line.stop()


def test_drain_returns_once_everything_written_has_crossed(pty_pair):
    # A unit's teardown stops the daemon and then the host: bytes the daemon
    # wrote just before it stopped are still on the wire and must reach the
    # host first, or the host sees the frame cut.
    master, slave = pty_pair
    line = wire.UartLine(master).start()
    try:
        stream = b"".join(clink.build_method_call("RemoteApi", "displayedTimecode()", tag=i)
                          for i in range(20))
        t0 = time.monotonic()
        os.write(slave, stream)
        assert line.drain(timeout=10)
        assert time.monotonic() - t0 >= 0.95 * wire.wire_time(len(stream))
        got = b""
        while select.select([line.host_fd], [], [], 0)[0]:
            got += os.read(line.host_fd, 65536)
        assert got == stream, "all of it is with the host when drain returns"
    finally:
        line.stop()
