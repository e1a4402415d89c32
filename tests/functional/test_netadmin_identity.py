"""The unit's identity and addresses as the host learns them: the host name
made from eth0's MAC, the addresses eth0 really has, reported with
setNetConfig at the first tick, on every change and when the host asks."""

import time

from framework.netadmin import OK_REPLY, daemon_stdout, send_settings

DEVICE_ONLINE = ("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)")
SET_NET_CONFIG = ("Dezuro", "setNetConfig(QString,QString,QString,bool)")
READY = ("NetworkManager", "signalLocalDeviceReady()")
CABLE = ("NetworkManager", "rxCableConnectChanged(bool)")


def mac_identity(mac: str) -> tuple[str, int]:
    octets = [int(o, 16) for o in mac.split(":")]
    return "bwkex-" + "".join(f"{o:02x}" for o in octets[3:]), int.from_bytes(bytes(octets), "big")


def test_start_up_tells_the_identity_then_the_addresses(unit):
    unit.start()
    ready = unit.host.wait_call(*READY)
    online = unit.host.wait_call(*DEVICE_ONLINE, timeout=1)
    assert online is not None and online.t < ready.t, unit.host.transcript()
    host_name, mac = mac_identity(unit.mac)
    args = online.call.args
    assert (args[1], args[2], args[3], args[4]) == (0, host_name, 0, mac), \
        f"deviceOnline for row 0 before any address: {args}"

    report = unit.host.wait_call(*SET_NET_CONFIG, timeout=3)
    assert report is not None, unit.host.transcript()
    assert report.t > ready.t
    assert report.call.args == [unit.address, "255.255.255.0", "", False]
    assert (f"New Dezuro addresses: ip {unit.address}, netmask 255.255.255.0, gateway \n"
            in daemon_stdout(unit))


def test_changed_address_is_reported(unit):
    unit.start()
    assert unit.host.wait_call(*SET_NET_CONFIG, timeout=3)
    after = unit.host.now()
    unit.unit.run(["ip", "addr", "add", "10.88.0.5/16", "dev", "eth0"], check=True)
    unit.unit.run(["ip", "addr", "del", f"{unit.address}/24", "dev", "eth0"], check=True)
    report = unit.host.wait_for(
        lambda r: r.call is not None and (r.call.obj, r.call.signature) == SET_NET_CONFIG
        and r.call.args[0] == "10.88.0.5", timeout=5, after=after)
    assert report is not None, unit.host.transcript()
    assert report.call.args == ["10.88.0.5", "255.255.0.0", "", False]


def test_report_request_repeats_the_addresses(unit):
    unit.start()
    first = unit.host.wait_call(*SET_NET_CONFIG, timeout=3)
    assert first
    # Let the reports of start-up settle, then ask.
    time.sleep(1.2)
    after = unit.host.now()
    reply = unit.host.network_info(5)
    assert reply is not None and reply.raw == OK_REPLY
    again = unit.host.wait_call(*SET_NET_CONFIG, timeout=2, after=after)
    assert again is not None, unit.host.transcript()
    assert again.raw == first.raw


def test_unit_name_command_is_answered(unit):
    unit.start()
    reply = unit.host.unit_name("Studio A")
    assert reply is not None and reply.raw == OK_REPLY, unit.host.transcript()
    assert "New KEX name received: Studio A\n" in daemon_stdout(unit)


def test_board_without_the_switch_reports_no_cable_state(unit):
    unit.start()
    assert unit.host.wait_call(*CABLE, timeout=2) is None, "cable state sent by a unit without the switch"


def test_under_dhcp_the_default_gateway_is_reported(unit):
    unit.start()
    assert unit.host.wait_call(*SET_NET_CONFIG, timeout=3)
    after = unit.host.now()
    # The stubs leave eth0 as it is; the daemon reads its default route from
    # the kernel's route table.
    send_settings(unit, [(0, "studio"), (4, "")])
    report = unit.host.wait_call(*SET_NET_CONFIG, timeout=3, after=after)
    assert report is not None, unit.host.transcript()
    assert report.call.args == [unit.address, "255.255.255.0", unit.unit.lan.gateway, True]

    # A LAN whose DHCP server gives no router: the address stands, the
    # gateway is reported empty, and the missing route is told once.
    after = unit.host.now()
    unit.unit.run(["ip", "route", "del", "default"], check=True)
    report = unit.host.wait_call(*SET_NET_CONFIG, timeout=3, after=after)
    assert report is not None, unit.host.transcript()
    assert report.call.args == [unit.address, "255.255.255.0", "", True]
    time.sleep(2)   # four more ticks
    assert daemon_stdout(unit).count("error finding default gateway\n") == 1, daemon_stdout(unit)
    assert unit.host.calls(*SET_NET_CONFIG)[-1].t == report.t, "nothing more to report while nothing changes"
