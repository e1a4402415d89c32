"""The host sets the unit's network through the daemon: a static address or
DHCP with a host name, one field per network-info command, applied with the
system programs (stubs inside the unit that record their argument vectors)."""

import logging
import os
import threading
import time

import pytest

from framework import clink, lan_units, peer, sandbox, webserver
from framework.harness import wait_until
from framework.hostsim import Silent, calls
from framework.netadmin import (INVALID_REPLY, argvs, daemon_stdout, no_new_commands, send_refused,
                                send_settings, wait_commands)

log = logging.getLogger(__name__)

KILL_DHCP = ["/usr/bin/killall", "-9", "udhcpc"]
CLEAR_ADDRESS = ["/sbin/ifconfig", "eth0", "0.0.0.0"]


def static_argvs(ip, mask, gateway):
    return [KILL_DHCP, CLEAR_ADDRESS, ["/sbin/ifconfig", "eth0", ip],
            ["/sbin/ifconfig", "eth0", "netmask", mask],
            ["/sbin/route", "add", "default", "gw", gateway, "eth0"]]


def dhcp_argvs(name):
    return [KILL_DHCP, CLEAR_ADDRESS, ["/sbin/udhcpc", "-x", f"hostname:{name}"], ["hostname", name],
            ["/etc/init.d/S91smb", "restart"]]


def without_background(runs):
    """udhcpc is left running in the background: its stub may record itself
    after the commands that follow it. The others keep their order."""
    return [a for a in runs if a[0] != "/sbin/udhcpc"]


def test_static_address_runs_the_programs_in_order(unit):
    unit.start()
    send_settings(unit, [(1, ""), (2, "192.168.1.10"), (3, "255.255.255.0"), (4, "192.168.1.1")])
    expected = static_argvs("192.168.1.10", "255.255.255.0", "192.168.1.1")
    # The programs run after the host's answer, one after another.
    assert wait_commands(unit, len(expected)) == expected, "argument vectors of a static set-up"
    out = daemon_stdout(unit)
    shown = "".join(f"execute {' '.join(a)}\n" for a in expected)
    assert ("DHCP_OFF\nIPADDRESS 192.168.1.10\nMASK 255.255.255.0\nGATEWAY 192.168.1.1\n" + shown) in out, out

    # A static set-up is applied again at every sub-command 4.
    send_settings(unit, [(4, "192.168.1.1")])
    assert wait_commands(unit, 2 * len(expected)) == expected * 2


def test_dhcp_is_applied_once_until_something_changes(unit):
    unit.start()
    send_settings(unit, [(0, "studio"), (4, "")])
    runs = wait_commands(unit, 5)
    assert without_background(runs) == without_background(dhcp_argvs("studio")), runs
    assert runs.count(["/sbin/udhcpc", "-x", "hostname:studio"]) == 1, runs
    assert "execute /sbin/udhcpc -x hostname:studio &\n" in daemon_stdout(unit)

    send_settings(unit, [(0, "studio"), (4, "")])
    assert no_new_commands(unit, 5) == [], "the same DHCP settings were applied again"
    assert daemon_stdout(unit).count("incomplete info, skipping setNetInfo\n") == 1

    send_settings(unit, [(0, "booth"), (4, "")])
    runs = wait_commands(unit, 10)[5:]
    assert without_background(runs) == without_background(dhcp_argvs("booth")), runs


def test_invalid_static_address_applies_nothing(unit):
    unit.start()
    send_settings(unit, [(1, ""), (2, "300.1.1.1"), (3, "255.255.255.0"), (4, "192.168.1.1")])
    assert no_new_commands(unit, 0, 0.5) == []
    assert "incomplete info, skipping setNetInfo\n" in daemon_stdout(unit)


@pytest.mark.parametrize("sub,value", [
    (0, "s;id>/tmp/p1|$(id>/tmp/p2)`id`"),
    (4, "1.1.1.1;id>/tmp/p3&&id>/tmp/p4"),
], ids=["host-name", "gateway"])
def test_shell_characters_stay_one_argument(unit, sub, value):
    unit.start()
    if sub == 0:
        send_settings(unit, [(0, value), (4, "")])
        expected = dhcp_argvs(value)
    else:
        send_settings(unit, [(1, ""), (2, "10.1.2.3"), (3, "255.255.255.0"), (4, value)])
        expected = static_argvs("10.1.2.3", "255.255.255.0", value)
    runs = wait_commands(unit, 5)
    assert sorted(no_new_commands(unit, 0, 0.5)) == sorted(expected), "a program other than the five ran"
    assert without_background(runs) == without_background(expected)
    made = sorted(os.listdir(unit.unit.tmp))
    assert not [n for n in made if n.startswith("p")], f"a shell ran part of the value: {made}"


def test_unknown_sub_command_is_refused(unit):
    unit.start()
    reply = unit.host.network_info(9, "studio")
    assert reply is not None and reply.raw == INVALID_REPLY, unit.host.transcript()
    assert no_new_commands(unit, 0, 0.5) == []


def _children(pid):
    """(pid, state) of every process whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((int(entry), fields[0]))
    return out


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def test_background_dhcp_client_is_not_left_a_zombie(unit):
    proc = unit.start()
    send_settings(unit, [(0, "studio"), (4, "")])
    wait_commands(unit, 5)
    # The stub ends at once; the daemon collects it within a tick or two.
    left = wait_until(lambda: not _children(proc.pid), 3.0)
    assert left, f"children of the daemon still there: {_children(proc.pid)}"
    time.sleep(0.2)
    assert unit.stop() == 0


@pytest.mark.parametrize("setup, sub, value, then, applied", [
    # DHCP in place for "studio": the refused name leaves nothing pending.
    ([(0, "studio"), (4, "")], 0, "-F/etc/passwd", [(4, "")], []),
    # A static set-up: the refused gateway is not stored; the next one is used.
    ([(1, ""), (2, "10.1.2.3"), (3, "255.255.255.0")], 4, "-net",
     [(4, "10.1.2.1")], static_argvs("10.1.2.3", "255.255.255.0", "10.1.2.1")),
], ids=["dhcp-host-name", "gateway"])
def test_value_beginning_with_a_dash_is_refused(unit, setup, sub, value, then, applied):
    unit.start()
    send_settings(unit, setup)
    before = len(wait_commands(unit, 5 if sub == 0 else 0))
    send_refused(unit, sub, value)
    assert no_new_commands(unit, before, 0.5) == [], "a refused value ran a program"
    send_settings(unit, then)
    runs = wait_commands(unit, before + len(applied))[before:]
    assert runs == applied
    assert not any(value in a for a in argvs(unit)), argvs(unit)


# Stays a moment, so that the test can see what it was started with.
WAITING_STUB = """#!/bin/sh
sleep 2
"""
CLOSE_ON_EXEC = 0o2000000


def descriptor_flags(pid: int) -> dict[int, tuple[int, str]]:
    """fd -> (open flags, what it is) for every descriptor of the process."""
    out = {}
    for entry in os.listdir(f"/proc/{pid}/fd"):
        fd = int(entry)
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = next(int(ln.split()[1], 8) for ln in f if ln.startswith("flags:"))
        except (OSError, StopIteration):
            continue    # closed meanwhile
        out[fd] = (flags, target)
    return out


def test_programs_started_hold_none_of_the_daemons_descriptors(testbed):
    u = testbed.add_unit()
    u.unit.run(["sh", "-c", "cat > /usr/sbin/udhcpc"], input=WAITING_STUB.encode(), check=True)
    u.start()

    log.info("a peer connected and a web request in progress: their sockets are open too")
    raw = lan_units.RawPeer(testbed.lan.pid, u)
    pages = []
    try:
        assert raw.ask(peer.envelope(3, lan_units.host_name_of(u), "bwkex-ffffff",
                                     clink.build_method_call("RemoteApi", "play()"))) is not None
        u.host.on(calls("RemoteApi", "getEvents()"), Silent(), times=1)
        web = threading.Thread(target=lambda: pages.append(
            webserver.fastcgi_get(u.unit, "/brambleworks/update", timeout=15)), daemon=True)
        web.start()
        assert u.host.wait_call("RemoteApi", "getEvents()", timeout=5) is not None, u.host.transcript()

        log.info("DHCP on: the daemon starts the DHCP client in the background")
        send_settings(u, [(0, "studio"), (4, "")])
        # The DHCP client itself, not killall, which names it too and may
        # still be running: the programs run one after another behind the answer.
        child = wait_until(lambda: next((pid for pid, _ in _children(u.daemon.pid)
                                         if b"/udhcpc\0" in _cmdline(pid)), None), 5)
        assert child, f"the DHCP client never ran: {_children(u.daemon.pid)}"
        inherited = descriptor_flags(child)
        # Beyond its three standard ones it holds only the script its shell reads.
        extra = {fd: t for fd, (_, t) in inherited.items() if fd > 2 and not t.endswith("/udhcpc")}
        assert extra == {}, f"the DHCP client inherited {extra}"

        if sandbox.forwarder_launcher():
            log.info("the daemon runs under an emulator whose own descriptors are its own; "
                     "only the child's are checked")
        else:
            held = descriptor_flags(u.daemon.pid)
            kinds = sorted({t.split(":")[0] for fd, (_, t) in held.items() if fd > 2})
            log.info(f"the daemon holds {len(held)} descriptors: {kinds}")
            assert sum(t.startswith("socket:") for _, t in held.values()) >= 4, held
            leaking = {fd: t for fd, (flags, t) in held.items() if fd > 2 and not flags & CLOSE_ON_EXEC}
            assert leaking == {}, f"descriptors a started program would inherit: {leaking}"
    finally:
        raw.close()
    web.join(20)
    assert pages and pages[0].app_status == 0, "the web request in progress was still answered"
    assert wait_until(lambda: not _children(u.daemon.pid), 5), "the DHCP client did not end"
