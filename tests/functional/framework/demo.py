"""Runs simulated units with the real daemon, for a person to watch and poke.

    scripts/demo [--units N] [--quiet] [--no-relay] [--relay-port P] [--minutes M] [--keep]
                 [--ask-every S] [--churn S] [--studio N] [--ideal-line] [--dhcp] [--log]

Each unit is a set of namespaces on a private LAN (10.77.0.0/24 by default)
with the daemon, the host simulator on its serial line and lighttpd in front,
serving the control panel and the pages behind the digest login of the
account each host gives its unit (user operator, password studio).
The serial line is the real wire: 11,520 bytes a second each way with the
UART driver's 4-kB transmit buffer on the daemon's side (wire.py);
--ideal-line gives a bare pseudo-terminal instead, as fast as the machine.
--studio N adds N more units to the LAN (up to 126, a full device table):
heartbeats and peer answers only, from one process (studio.py).
--dhcp puts a DHCP server on the LAN (busybox udhcpd) and has each host turn
DHCP on for its unit, with the unit's name as the DHCP host name; the unit's
network programs are then busybox's, for real (sandbox.py), and each unit
moves to the address its lease gives.
--log starts each daemon with its log sent to the LAN (FORWARDER_LOG=mcast)
and runs the studio's log viewer (tools/forwarder-log) on the LAN's bridge:
every unit's lines are printed here as they arrive, marked [log].
The packets on each serial line and the system commands each daemon runs are
printed as they happen. A small relay on the machine's loopback address (and
nowhere else) passes 127.0.0.1:P+i to unit i's web server, so curl or a
browser on this machine reaches the pages and the panel. With two units or more, each
host's copy of its unit's device table is shown whenever it changes, and every
few seconds one unit's host asks the next unit's host for its timecode, so a
request can be watched crossing between units; --churn stops the last unit and
starts it again, so the other hosts' tables empty and fill. Ctrl-C, or SIGINT
or SIGTERM sent to the demo's process (by a script or a supervisor), stops the
daemons with SIGINT and tears everything down; a second signal during the
teardown is reported and does not cut it short.
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

from . import clink
from . import dhcp
from . import harness
from . import lan_units
from . import sandbox
from . import studio
from . import webserver
from .relay import Relay
from .hostsim import Record

TIMECODE = ("RemoteApi", "displayedTimecode()")
VIEWER = Path(__file__).resolve().parents[3] / "tools" / "forwarder-log"
# The network account every simulated host gives its unit at start.
USER, PASSWORD = "operator", "studio"

TRY = [
    "tmcode", "framerate", "transport", "settransport?play", "update",
    "getsettings?SampleRate,InputGain/2", "gettakelist?first", "filedetails?Take001.wav",
    "devtbl",
]


def say(text: str) -> None:
    print(text, flush=True)


class Stop:
    """The signal that stopped the demo, once one came; whether the teardown
    has begun."""
    signal: int | None = None
    tearing_down = False


def on_stop_signal(signum: int, frame) -> None:
    """SIGINT or SIGTERM: the first one unwinds the demo into its teardown,
    as Ctrl-C does; one that comes during the teardown is only reported.
    Installed whatever the demo inherited: a job started in the background by
    a shell script begins with SIGINT ignored, and would otherwise not stop."""
    name = signal.Signals(signum).name
    if Stop.signal is not None or Stop.tearing_down:
        # Written straight to the descriptor: the handler may run while a
        # print is half done.
        os.write(1, f"{name}: already tearing down\n".encode())
        return
    Stop.signal = signum
    raise KeyboardInterrupt


def printer(unit_name: str, quiet: bool):
    def show(rec: Record) -> None:
        if quiet:
            return
        arrow = "unit -> host" if rec.direction == "rx" else "host -> unit"
        what = rec.note or (rec.packet.describe() if rec.packet else "")
        bad = "" if rec.check_ok in (None, True) else "  BAD CHECK BYTES"
        say(f"[{unit_name} {rec.t:8.3f}] {arrow}: {what}{bad}")
    return show


def start_named(u: harness.SimulatedUnit, env: dict[str, str] | None = None) -> None:
    """Start the daemon and have its host name the unit (a unit without a
    name leaves its table row free for the next unit heard) and give it the
    network account that the web login checks."""
    u.start(env=env)
    answer = u.host.unit_name(u.name)
    if answer is None or answer.status != clink.Status.OK:
        say(f"[{u.name}] the unit-name command got no Ok")
    if not webserver.give_account(u.host, USER, PASSWORD):
        say(f"[{u.name}] the account commands got no Ok")


def turn_dhcp_on(u: harness.SimulatedUnit) -> None:
    """The host's DHCP set-up: on, with the unit's name as its host name."""
    for sub, value in ((0, u.name), (4, "")):
        answer = u.host.network_info(sub, value)
        if answer is None or answer.status != clink.Status.OK:
            say(f"[{u.name}] the DHCP command {sub} got no Ok")


def address_of(u: harness.SimulatedUnit, server: dhcp.DhcpServer | None) -> str:
    """Where the unit is now: its lease once its host was told of one, else
    the address the LAN gave it."""
    told = u.recorder.net_config if u.host is not None else None
    if server is not None and told is not None and told.ip in server.pool():
        return told.ip
    return u.address


def mirror_text(u: harness.SimulatedUnit) -> str:
    rows = lan_units.mirror(u)
    shown = [f"{i}:{rows[i].name or '-'}({rows[i].ip_text})" for i in sorted(rows)]
    if len(shown) > 12:
        shown = shown[:6] + [f"... {len(shown)} rows in all ..."] + shown[-3:]
    return ", ".join(shown)


def ask_across(asker: harness.SimulatedUnit, target: harness.SimulatedUnit) -> None:
    """The asker's host sends a method call to the target's row and waits for
    the answer that comes back through both daemons."""
    row = lan_units.row_of(asker, target)
    if row is None:
        say(f"[{asker.name}] does not know {target.name} yet")
        return
    before = len(asker.host.peer_replies)
    asker.host.request(clink.build_method_call(*TIMECODE, dest=row))
    reply = lan_units.wait_reply_from(asker, row, before, timeout=3)
    said = reply.describe() if reply is not None else "no answer"
    say(f"[{asker.name}] asked {target.name} (row {row}) for its timecode: {said}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--units", type=int, default=1, help="units on the LAN (1-40)")
    ap.add_argument("--subnet", default="10.77.0", help="first three octets of the private LAN")
    ap.add_argument("--relay-port", type=int, default=18080, help="loopback port of unit 1")
    ap.add_argument("--no-relay", action="store_true", help="no loopback relay")
    ap.add_argument("--quiet", action="store_true", help="do not print every packet")
    ap.add_argument("--minutes", type=float, default=24 * 60, help="stop after this long")
    ap.add_argument("--keep", action="store_true", help="keep the units' files afterwards")
    ap.add_argument("--ask-every", type=float, default=5.0,
                    help="seconds between requests from one unit's host to the next unit's (0: none)")
    ap.add_argument("--churn", type=float, default=0.0,
                    help="stop the last unit, and start it again, every this many seconds (0: never)")
    ap.add_argument("--studio", type=int, default=0,
                    help="more units on the LAN that only beat and answer peers (0-126)")
    ap.add_argument("--ideal-line", action="store_true",
                    help="a bare pseudo-terminal as the serial line instead of the real wire")
    ap.add_argument("--dhcp", action="store_true",
                    help="a DHCP server on the LAN; every unit takes its address from it, "
                         "with busybox's network programs")
    ap.add_argument("--log", action="store_true",
                    help="every daemon sends its log to the LAN, and the studio's log viewer shows it here")
    opts = ap.parse_args()
    if not 1 <= opts.units <= 40:
        ap.error("--units must be 1 to 40")
    if not 0 <= opts.studio <= studio.CAPACITY:
        ap.error(f"--studio must be 0 to {studio.CAPACITY}")
    octets = opts.subnet.split(".")
    if len(octets) != 3 or octets[0] != "10" or not all(o.isdigit() for o in octets):
        ap.error("--subnet must be a private 10.x.y range, e.g. 10.77.0")
    if not sandbox.is_root():
        say("The demo runs simulated units in Linux namespaces and needs root.")
        return 1
    binary = sandbox.forwarder_binary()
    if not binary.exists():
        say(f"{binary} is missing; build it first (cmake --build build)")
        return 1

    for stop_signal in (signal.SIGINT, signal.SIGTERM):
        signal.signal(stop_signal, on_stop_signal)
    workdir = Path(tempfile.mkdtemp(prefix="demo-", dir=binary.parent))
    bed = None
    members = None
    relays: list[Relay] = []
    keep = False
    seen_commands: dict[str, int] = {}
    server = None
    addresses: dict[str, str] = {}
    viewer = None
    viewer_seen = 0
    daemon_env = {"FORWARDER_LOG": "mcast"} if opts.log else None
    try:
        bed = harness.Testbed(workdir, opts.subnet)
        if opts.dhcp:
            # Above the units' own addresses (.11 and up), below the studio's (.120 and up).
            server = dhcp.DhcpServer(bed.lan, first=60, last=119).start()
            say(f"DHCP server on the LAN: {server.pool()[0]} to {server.pool()[-1]}, router {server.router}")
        if opts.log:
            # Listening before the first daemon starts, so its first lines are seen.
            viewer = bed.lan.spawn("log-viewer", [sys.executable, str(VIEWER), "br0", "--color", "never"])
            say("Log viewer on the LAN's bridge: tools/forwarder-log br0")
        for i in range(opts.units):
            name = f"unit{i + 1}"
            u = bed.add_unit(web=True, auth=True, on_record=printer(name, opts.quiet),
                             real_wire=not opts.ideal_line, real_programs=opts.dhcp)
            try:
                start_named(u, daemon_env)
            except AssertionError as e:
                say(f"[{name}] the daemon did not start: {e}")
                keep = True
                return 1
            if server is not None:
                turn_dhcp_on(u)
            seen_commands[u.name] = 0
        if server is not None:
            leased = harness.wait_until(
                lambda: all(address_of(u, server) != u.address for u in bed.units), 20)
            if not leased:
                say("not every unit got a lease within 20 s; see the daemons' commands below")
        for u in bed.units:
            addresses[u.name] = address_of(u, server)
        web_ready = all(u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 1) for u in bed.units)
        if not opts.no_relay:
            for i, u in enumerate(bed.units):
                relays.append(Relay(bed.lan, addresses[u.name], opts.relay_port + i))

        if opts.studio:
            members = studio.Studio(bed.lan, count=opts.studio, first=120)
            members.power_up()
            say(f"{opts.studio} studio unit(s) at {members.members[0].address} and up came on at once")

        say("")
        line = "a bare pseudo-terminal" if opts.ideal_line else "the real wire (11,520 bytes/s, 4-kB driver buffer)"
        say(f"Serial lines: {line}")
        say(f"{len(bed.units)} simulated unit(s) on the private LAN {opts.subnet}.0/24 "
            f"(bridge in namespace of pid {bed.lan.pid}); files under {workdir}")
        for i, u in enumerate(bed.units):
            relay = f", also 127.0.0.1:{opts.relay_port + i}" if relays else ""
            say(f"  {u.name}: {addresses[u.name]}  MAC {u.mac}  daemon pid {u.daemon.pid}  "
                f"serial {u.unit.serial_path}  web server :80{relay}")
        say("")
        if relays:
            for i, u in enumerate(bed.units):
                say(f"Control panel of {u.name}: http://127.0.0.1:{opts.relay_port + i}/  "
                    f"(log in as {USER}, password {PASSWORD})")
            say("")
        say("Try (Ctrl-C here stops everything):")
        first = bed.units[0]
        login = f"--digest -u {USER}:{PASSWORD}"
        for page in TRY:
            if relays:
                say(f"  curl -s {login} 'http://127.0.0.1:{opts.relay_port}/brambleworks/{page}'; echo")
        say(f"  sudo nsenter -t {bed.lan.pid} -n curl -s {login} "
            f"'http://{addresses[first.name]}/brambleworks/tmcode'; echo")
        say(f"  sudo nsenter -t {first.unit.pid} -m -n -u sh    # a shell inside {first.name}")
        if not web_ready:
            say("")
            say("Note: this build of the daemon has no web front end yet (nothing listens on")
            say("127.0.0.1:7000 inside the units), so lighttpd answers 503 for now. The packets")
            say("on each serial line are shown below.")
        say("")

        end = time.monotonic() + opts.minutes * 60
        mirrors: dict[str, str] = {}
        next_ask = time.monotonic() + opts.ask_every
        next_churn = time.monotonic() + opts.churn
        churned = None  # the unit stopped by --churn, until it starts again
        asks = 0
        while time.monotonic() < end:
            time.sleep(0.5)
            now = time.monotonic()
            if viewer is not None:
                with open(viewer.stdout_path, "rb") as f:
                    f.seek(viewer_seen)
                    new = f.read()
                # Whole lines only; a line being written shows next time.
                done = new.rfind(b"\n") + 1
                for text in new[:done].decode("utf-8", "replace").splitlines():
                    say(f"[log] {text}")
                viewer_seen += done
            for i, u in enumerate(bed.units):
                cmds = u.unit.commands()
                for c in cmds[seen_commands[u.name]:]:
                    say(f"[{u.name}] ran: {c.line}")
                seen_commands[u.name] = len(cmds)
                if server is not None and u is not churned and address_of(u, server) != addresses[u.name]:
                    addresses[u.name] = address_of(u, server)
                    say(f"[{u.name}] now at {addresses[u.name]} (its host was told)")
                    if relays:
                        relays[i].target = (addresses[u.name], relays[i].target[1])
                if u is not churned and not u.daemon.running():
                    # Ctrl-C, or a signal to the whole process group, reaches
                    # the daemons too and may end one a moment before this
                    # process handles its own: that is the stop, not a fault.
                    time.sleep(0.5)
                    say(f"[{u.name}] the daemon ended on its own")
                    keep = True
                    return 1
                if len(bed.units) > 1 and u is not churned:
                    text = mirror_text(u)
                    if mirrors.get(u.name) != text:
                        mirrors[u.name] = text
                        say(f"[{u.name}] host's device table: {text}")
            live = [u for u in bed.units if u is not churned]
            if opts.ask_every > 0 and len(live) > 1 and now >= next_ask:
                asker = live[asks % len(live)]
                ask_across(asker, live[(asks + 1) % len(live)])
                asks += 1
                next_ask = time.monotonic() + opts.ask_every
            if opts.churn > 0 and len(bed.units) > 1 and now >= next_churn:
                last = bed.units[-1]
                if churned is None:
                    say(f"[{last.name}] stopping (churn); the other hosts drop it within about five seconds")
                    last.stop(5)
                    churned = last
                else:
                    say(f"[{last.name}] starting again (churn)")
                    start_named(last)
                    if server is not None:
                        turn_dhcp_on(last)
                    churned = None
                next_churn = time.monotonic() + opts.churn
        say("time is up")
        return 0
    except KeyboardInterrupt:
        say("")
        name = signal.Signals(Stop.signal or signal.SIGINT).name
        say(f"{name} received: stopping the daemons and tearing down")
        return 0
    finally:
        Stop.tearing_down = True
        for r in relays:
            r.close()
        if members is not None:
            members.close()
        if bed is not None:
            for u in bed.units:
                if u.daemon is None:
                    continue
                # Ctrl-C on a terminal reaches the daemons too; report either way.
                rc = u.stop(5) if u.daemon.running() else u.daemon.returncode
                err = u.daemon.stderr().decode(errors="replace").strip()
                say(f"[{u.name}] daemon exit status {rc}" + (f": {err!r}" if err else ""))
            bed.close()
        if keep or opts.keep:
            say(f"torn down; the units' files (logs, packet transcripts) are in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
            say("torn down")


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        sandbox.close_all()
