"""The serial line under noise: whatever the host end sends, the daemon keeps
running, answers the host's next command, keeps its frames well formed and
still stops cleanly on SIGINT."""

import logging
import signal
import time

import pytest

from framework import clink
from framework.clink import Status

log = logging.getLogger(__name__)

NOISE = {
    # Bytes that cannot start a frame: flushed, then a pause.
    "stray-bytes": b"\x00\xff\x13\x37" * 8,
    # A header whose length byte promises nothing: the body read times out.
    "zero-length": b"\x5a\x00\x00\x00\x00",
    # A frame cut short: the rest never comes.
    "truncated": clink.build_method_call("RemoteApi", "play()")[:9],
    # A call addressed to the unit itself: not a command the unit takes.
    "call-to-unit": clink.build_method_call("RemoteApi", "play()"),
    # A frame whose check bytes are wrong: the unit does not test them.
    "bad-check": clink.reply(0)[:-1] + b"\x00",
    # Several frames and noise back to back in one write.
    "burst": b"\x01" + clink.reply(0) * 20 + clink.network_info(6)[:3],
}


@pytest.mark.parametrize("noise", NOISE.values(), ids=NOISE.keys())
def test_daemon_outlives_noise_on_the_line(unit, noise):
    proc = unit.start()
    unit.host.send(noise, note="noise")
    time.sleep(2.0)     # past the reader's one-second time-out and its pause
    assert proc.running(), f"daemon ended after {noise!r}: {proc.stderr()!r}"
    log.info("the host's next command is answered")
    answer = unit.host.network_info(6)
    assert answer is not None, f"no answer to the command after {noise!r}\n{unit.host.transcript()}"
    assert answer.raw == clink.reply(0, Status.OK), clink.hexdump(answer.raw)
    proc.signal(signal.SIGINT)
    assert proc.wait(5) == 0
    assert proc.stderr().endswith(b"Application aborting...\n")
