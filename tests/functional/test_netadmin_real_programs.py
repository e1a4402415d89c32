"""The host's network settings carried out by the unit's real programs:
busybox's udhcpc, ifconfig, route and hostname inside a simulated unit
(each run still recorded), udhcpc's event script from deploy/, and a busybox
DHCP server on the LAN. What the host is told, what eth0 and its routes
become, and whether another unit reaches this one where it now is."""

import json
import logging
import signal
import subprocess

import pytest

from framework import clink, lan_units
from framework.clink import Status
from framework.dhcp import DhcpServer
from framework.harness import wait_until
from framework.netadmin import argvs, send_settings

log = logging.getLogger(__name__)

NO_ADDRESS = "---.---.---.---"
TIMECODE = ("RemoteApi", "displayedTimecode()")


def real_unit(testbed, name):
    u = testbed.add_unit(real_programs=True)
    u.start()
    assert u.host.unit_name(name).status == Status.OK, u.host.transcript()
    return u


def plain_unit(testbed, name):
    u = testbed.add_unit()
    u.start()
    assert u.host.unit_name(name).status == Status.OK, u.host.transcript()
    return u


def eth0(u):
    """eth0's IPv4 addresses (address/prefix) and the unit's default routes
    (gateway, interface), as the kernel has them."""
    def ip_json(*args):
        r = u.unit.run(["ip", "-j", "-4", *args], stdout=subprocess.PIPE, text=True, check=True)
        return json.loads(r.stdout or "[]")
    addresses = [f"{a['local']}/{a['prefixlen']}" for link in ip_json("addr", "show", "dev", "eth0")
                 for a in link.get("addr_info", [])]
    defaults = [(r.get("gateway"), r.get("dev")) for r in ip_json("route", "show", "default")]
    return addresses, defaults


def uts_name(u):
    return u.unit.run(["uname", "-n"], stdout=subprocess.PIPE, text=True).stdout.strip()


def told(u, want, timeout=20):
    """The host's last setNetConfig once `want` holds for it."""
    def last():
        c = u.recorder.net_config
        return c if c is not None and want(c) else None
    got = wait_until(last, timeout)
    assert got, f"{u.name}: the host was told {u.recorder.net_history}\n{u.host.transcript()}"
    return got


def reaches(asker, target, ip, timeout=20):
    """The asker's host has the target's row at ip, and a request sent to
    that row comes back answered by the target's host."""
    def at_ip():
        row = lan_units.row_of(asker, target)
        return row if row is not None and lan_units.mirror(asker)[row].ip_text == ip else None
    row = wait_until(at_ip, timeout)
    assert row, f"{asker.name}'s host never saw {target.name} at {ip}: {lan_units.mirror(asker)}"
    # A unit answers only units it has heard itself.
    assert wait_until(lambda: lan_units.row_of(target, asker), timeout), \
        f"{target.name}'s host never saw {asker.name}: {lan_units.mirror(target)}"
    before = len(asker.host.peer_replies)
    asker.host.request(clink.build_method_call(*TIMECODE, dest=row))
    reply = lan_units.wait_reply_from(asker, row, before, timeout=5)
    assert reply is not None and reply.status == Status.OK, \
        f"{asker.name} asked {target.name} at {ip} (row {row}): {reply}\n{asker.host.transcript()}"


def test_dhcp_lease_reaches_the_host_and_the_peers_and_follows_a_new_address(testbed):
    server = DhcpServer(testbed.lan, first=100, last=109).start()
    alpha = real_unit(testbed, "Alpha")
    bravo = plain_unit(testbed, "Bravo")

    log.info("DHCP on with host name studio: udhcpc gets a lease and its event script puts it on eth0")
    send_settings(alpha, [(0, "studio"), (4, "")])
    config = told(alpha, lambda c: c.dhcp and c.ip in server.pool())
    leased = config.ip
    assert (config.mask, config.gateway) == ("255.255.255.0", server.router), config
    assert ["/sbin/udhcpc", "-x", "hostname:studio"] in argvs(alpha), argvs(alpha)
    assert eth0(alpha) == ([f"{leased}/24"], [(server.router, "eth0")])
    assert uts_name(alpha) == "studio", "the unit's host name"
    assert {"mac": alpha.mac, "ip": leased, "host": "studio"} in server.leases(), \
        "the server has the lease under the host name the daemon passed"
    assert wait_until(lambda: alpha.recorder.devices.get(0) and alpha.recorder.devices[0].ip_text == leased, 5), \
        f"row 0 on the host: {alpha.recorder.devices.get(0)}"

    log.info(f"the peer's host sees the unit at {leased} and reaches it there")
    reaches(bravo, alpha, leased)

    log.info("the server comes back with another pool; the unit's DHCP client releases and asks again")
    server.restart(first=120, last=129)
    udhcpc = alpha.unit.pids_of("udhcpc")
    assert len(udhcpc) == 1, f"DHCP clients in the unit: {udhcpc}"
    alpha.unit.run(["kill", "-USR2", str(udhcpc[0])], check=True)
    alpha.unit.run(["kill", "-USR1", str(udhcpc[0])], check=True)
    moved = told(alpha, lambda c: c.dhcp and c.ip in server.pool()).ip
    assert eth0(alpha) == ([f"{moved}/24"], [(server.router, "eth0")])
    log.info(f"the host followed the unit to {moved}; so does the peer")
    reaches(bravo, alpha, moved)


def test_static_address_mask_and_gateway_are_exactly_the_hosts(testbed):
    u = real_unit(testbed, "Alpha")
    assert eth0(u)[0] == [f"{u.address}/24"], "the unit's address before the host sets one"

    send_settings(u, [(1, ""), (2, "10.77.0.50"), (3, "255.255.0.0"), (4, "10.77.0.254")])
    # The programs run one after another behind the host's answer.
    wanted = (["10.77.0.50/16"], [("10.77.0.254", "eth0")])
    assert wait_until(lambda: eth0(u) == wanted, 5), \
        f"eth0 has the host's address and mask and one default route, the host's: {eth0(u)}"
    config = told(u, lambda c: c.ip == "10.77.0.50")
    assert (config.mask, config.gateway, config.dhcp) == ("255.255.0.0", "", False), config


def test_without_a_dhcp_server_the_host_is_told_no_address_and_a_static_one_still_works(testbed):
    u = real_unit(testbed, "Alpha")
    send_settings(u, [(0, "studio"), (4, "")])
    config = told(u, lambda c: c.dhcp and c.ip == NO_ADDRESS)
    assert (config.mask, config.gateway) == (NO_ADDRESS, NO_ADDRESS), config
    assert eth0(u) == ([], []), "no address and no route while no server answers"
    assert len(u.unit.pids_of("udhcpc")) == 1, "the DHCP client goes on asking"

    log.info("a static address afterwards: the DHCP client is stopped and the address stays")
    send_settings(u, [(1, ""), (2, "10.77.0.51"), (3, "255.255.255.0"), (4, "10.77.0.254")])
    config = told(u, lambda c: c.ip == "10.77.0.51")
    # Under a static set-up the gateway reported is the last one DHCP gave.
    assert (config.mask, config.gateway, config.dhcp) == ("255.255.255.0", NO_ADDRESS, False), config
    assert wait_until(lambda: u.unit.pids_of("udhcpc") == [], 3), "killall left the DHCP client running"
    wanted = (["10.77.0.51/24"], [("10.77.0.254", "eth0")])
    assert wait_until(lambda: eth0(u) == wanted, 5), eth0(u)
