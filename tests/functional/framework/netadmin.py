"""What the network-administration scenarios share: the host's commands in
sequence, the unit's exact status reply, and the programs the daemon ran."""

from __future__ import annotations

import time

from . import clink
from .harness import wait_until

# The forwarder's Ok reply to a host command: source 0, destination 0, tag 0.
OK_REPLY = clink.build_frame(0, 0, 0, clink.PacketClass.REPLY, clink.Status.OK)
INVALID_REPLY = clink.build_frame(0, 0, 0, clink.PacketClass.REPLY, clink.Status.INVALID_PARAMETERS, b"\x00")
FAILURE_REPLY = clink.build_frame(0, 0, 0, clink.PacketClass.REPLY, clink.Status.FAILURE, b"\x00")


def send_settings(u, sequence) -> None:
    """Sends (sub-command, value) pairs one after the other; each must be
    answered with exactly the Ok reply before the next goes out."""
    for sub, value in sequence:
        reply = u.host.network_info(sub, value)
        assert reply is not None, f"no reply to network-info {sub} {value!r}\n{u.host.transcript()}"
        assert reply.raw == OK_REPLY, (
            f"network-info {sub} {value!r}: reply {clink.hexdump(reply.raw)}, "
            f"want {clink.hexdump(OK_REPLY)}")


def send_refused(u, sub: int, value: bytes | str, want: bytes = INVALID_REPLY) -> None:
    """Sends one command that must be answered with exactly `want`."""
    reply = u.host.network_info(sub, value)
    assert reply is not None, f"no reply to network-info {sub} {value!r}\n{u.host.transcript()}"
    assert reply.raw == want, (
        f"network-info {sub} {value!r}: reply {clink.hexdump(reply.raw)}, want {clink.hexdump(want)}")


def argvs(u) -> list[list[str]]:
    return [c.argv for c in u.unit.commands()]


def wait_commands(u, count: int, timeout: float = 5.0) -> list[list[str]]:
    """The recorded runs once there are at least `count` of them."""
    wait_until(lambda: len(argvs(u)) >= count, timeout)
    return argvs(u)


def no_new_commands(u, before: int, quiet: float = 1.0) -> list[list[str]]:
    """Waits `quiet` seconds; whatever ran after the first `before` runs."""
    time.sleep(quiet)
    return argvs(u)[before:]


def daemon_stdout(u) -> str:
    return u.daemon.stdout().decode(errors="replace")
