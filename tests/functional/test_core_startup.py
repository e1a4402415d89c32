"""Start-up and shutdown of the daemon, as the host and the system see them."""

import signal
import time

import pytest

from framework import clink
from framework import harness

ABORT_MESSAGE = b"Application aborting...\n"


def frames_before_ready(host):
    """Every frame the host received up to and including the ready signal."""
    out = []
    for r in host.received():
        out.append(r)
        if r.call and (r.call.obj, r.call.signature) == harness.READY:
            break
    return out


# Any argument at all switches on verbose mode, which must change nothing
# the host sees.
@pytest.mark.parametrize("args", [[], ["-v"], [""], ["verbose", "x"]],
                         ids=["no-args", "dash-v", "empty-arg", "two-args"])
def test_host_is_told_the_daemon_is_ready(unit, args):
    unit.start(args)
    sent = frames_before_ready(unit.host)
    ready = sent[-1]
    assert ready.raw == harness.ready_frame(), (
        f"ready signal differs:\n got  {clink.hexdump(ready.raw)}\n want "
        f"{clink.hexdump(harness.ready_frame())}")
    assert ready.call.args == [], "signalLocalDeviceReady() takes no arguments"
    # Only the report of the local unit (row 0) may come before the signal.
    for r in sent[:-1]:
        assert r.call is not None and r.call.signature.startswith("deviceOnline(") \
            and r.call.args[1] == 0, f"frame before the ready signal: {r.text()}"
    assert unit.daemon.running(), "daemon ended after start-up"


def test_ready_signal_is_sent_once_per_start(unit):
    unit.start()
    time.sleep(1.5)   # three ticks of the main loop
    assert len(unit.host.calls(*harness.READY)) == 1, unit.host.transcript()
    assert unit.stop() == 0
    unit.start()
    assert len(unit.host.calls(*harness.READY)) == 2, "a restarted daemon signals again"


@pytest.mark.parametrize("serial", [False, "/dev/pts/4095"], ids=["no-ttyS1", "dangling-ttyS1"])
def test_start_without_serial_device_fails_cleanly(testbed, serial):
    u = testbed.add_unit(serial=serial)
    proc = u.unit.start_daemon()
    rc = proc.wait(10)
    assert rc == 0, f"exit status {rc} (None: still running after 10 s); stderr {proc.stderr()!r}"
    assert b"Open /dev/ttyS1 port error" in proc.stderr(), proc.stderr()
    assert u.unit.listening() == [], "sockets left open in the unit after a failed start"
    assert u.unit.processes_inside() == [], "processes left behind in the unit"


@pytest.mark.parametrize("while_", ["idle", "mid-frame"])
def test_sigint_ends_the_daemon(unit, while_):
    proc = unit.start()
    if while_ == "mid-frame":
        # A header whose body never comes: the daemon is inside its read of
        # the frame when the signal arrives.
        unit.host.send(b"\x5a\x00\x00\x00\x20", note="header only")
        time.sleep(0.2)
    proc.signal(signal.SIGINT)
    rc = proc.wait(5)
    assert rc == 0, f"exit status {rc} (None: still running 5 s after SIGINT)"
    err = proc.stderr()
    assert err.count(ABORT_MESSAGE) == 1 and err.endswith(ABORT_MESSAGE), (
        f"standard error should end with one {ABORT_MESSAGE!r}: {err!r}")
    assert unit.unit.listening() == [], "sockets left open in the unit after SIGINT"
    assert unit.unit.processes_inside() == [], "processes left behind in the unit"

