"""The simulated unit itself: what the daemon finds inside it, the stubs
that record its system commands, the LAN between units, and a teardown that
leaves nothing behind. Later scenario tests rely on each of these."""

import os
import shutil
import socket
import subprocess
import time

import pytest

from framework import peer
from framework import harness, sandbox
from framework.harness import wait_until

HEARTBEAT_GROUP, HEARTBEAT_PORT = peer.HEARTBEAT_GROUP, peer.HEARTBEAT_PORT


def unit_sh(u, script):
    r = u.unit.run(["sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode()


def test_unit_sees_its_own_devices_interfaces_and_files(unit):
    rc, out = unit_sh(unit, "cat /sys/class/net/eth0/address; ls /sys/class/net; hostname; "
                            "readlink /dev/ttyS1; ip -o -4 addr show eth0; ip route; "
                            "echo inside > /tmp/probe")
    assert rc == 0, out
    lines = out.splitlines()
    assert lines[0] == unit.mac
    assert "eth0" in lines and "lo" in lines and len(lines[1:lines.index("lo") + 1]) == 2
    # hostname is stubbed inside the unit, so it prints nothing: the next
    # line is already the serial link, the pty the host simulator holds.
    assert lines[3] == unit.unit.serial_path and lines[3].startswith("/dev/pts/")
    assert f"inet {unit.address}/24" in out
    assert "224.0.0.0/4 dev eth0" in out and "default via" in out
    assert (unit.unit.tmp / "probe").read_text() == "inside\n"
    assert not os.path.exists("/tmp/probe"), "the unit's /tmp is not private"
    assert socket.gethostname() != unit.name
    r = unit.unit.run([sandbox.PYTHON, "-c", "import socket; print(socket.gethostname())"],
                      stdout=subprocess.PIPE)
    assert r.stdout.decode().strip() == unit.name


# How the daemon may start each program: through a shell by absolute path or
# by name through PATH, or (later) directly without a shell. Each run must
# leave exactly its argument vector in the record, a ';' included.
STUB_CASES = [
    ("/usr/bin/killall", ["-9", "udhcpc"]),
    ("/sbin/ifconfig", ["eth0", "0.0.0.0"]),
    ("/sbin/udhcpc", ["-x", "hostname:studio"]),
    ("/sbin/route", ["add", "default", "gw", "10.1.1.1", "eth0"]),
    ("/etc/init.d/S91smb", ["restart"]),
    ("hostname", ["a;b"]),
    ("adduser", ["-u", "1001", "-s", "/bin/true", "-D", "-H", "operator"]),
    ("deluser", ["operator"]),
    ("ifconfig", ["eth0", "netmask", "255.255.255.0"]),
]


@pytest.mark.parametrize("how", ["shell", "exec"])
def test_stubs_record_argument_vectors(unit, how):
    for prog, args in STUB_CASES:
        if how == "shell":
            quoted = " ".join([prog] + [sandbox._sh_quote(a) for a in args])
            r = unit.unit.run(["sh", "-c", quoted])
        else:
            r = unit.unit.run([prog] + args)
        assert r.returncode == 0, prog
    assert [c.argv for c in unit.unit.commands()] == [[p] + a for p, a in STUB_CASES]


def test_real_programs_are_recorded_then_carried_out_inside_the_unit_only(testbed):
    u = testbed.add_unit(real_programs=True)
    # Two processes called udhcpc: one inside the unit, one outside it.
    stand_in = u.unit.root / "udhcpc"
    stand_in.symlink_to(shutil.which("sleep"))
    outside = subprocess.Popen([str(stand_in), "30"])
    try:
        inside = u.unit.spawn("stand-in", [str(stand_in), "30"])
        assert wait_until(lambda: len(u.unit.pids_of("udhcpc")) == 1, 3), "the stand-in inside"
        for argv in (["/usr/bin/killall", "-9", "udhcpc"], ["/sbin/ifconfig", "eth0", "10.77.0.77"],
                     ["hostname", "studio"]):
            assert u.unit.run(argv).returncode == 0, argv
        assert inside.wait(3) == -9, "killall did not reach the process inside the unit"
        assert outside.poll() is None, "killall reached a process outside the unit"
        rc, out = unit_sh(u, "uname -n; ip -o -4 addr show eth0")
        assert out.splitlines()[0] == "studio" and "inet 10.77.0.77/8 " in out, out
        assert socket.gethostname() != "studio"
        assert [c.argv for c in u.unit.commands()] == [
            ["/usr/bin/killall", "-9", "udhcpc"], ["/sbin/ifconfig", "eth0", "10.77.0.77"],
            ["hostname", "studio"]]
    finally:
        outside.kill()
        outside.wait()
    # The board's event script for the DHCP client is where udhcpc looks.
    rc, out = unit_sh(u, "cat /etc/udhcpc/default.script")
    assert out == sandbox.DHCP_EVENT_SCRIPT.read_text(), "the unit's DHCP event script"

    # What the real programs leave running in the background ends with the unit.
    u.unit.run(["sh", "-c", "/sbin/udhcpc -x hostname:studio >/dev/null 2>&1 &"], check=True)
    left = wait_until(lambda: u.unit.pids_of("udhcpc"), 3)
    assert left, "the DHCP client did not start"
    u.close()
    assert wait_until(lambda: not any(sandbox._alive(p) for p in left), 5), "the DHCP client outlived the unit"


def test_stubs_are_only_inside_the_unit(unit):
    rc, _ = unit_sh(unit, "test -x /sbin/udhcpc && test -x /etc/init.d/S91smb")
    assert rc == 0
    assert not os.path.exists("/etc/init.d/S91smb"), "a stub leaked out of the unit"
    assert not os.path.exists("/dev/ttyS1"), "/dev/ttyS1 leaked out of the unit"


def _mcast_receiver(u):
    s = u.unit.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", HEARTBEAT_PORT))
    mreq = socket.inet_aton(HEARTBEAT_GROUP) + socket.inet_aton(u.address)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.settimeout(3)
    return s


def _mcast_sender(u):
    s = u.unit.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(u.address))
    return s


def test_heartbeat_group_crosses_between_units(testbed):
    a, b = testbed.add_unit(), testbed.add_unit()
    assert a.address != b.address and a.mac != b.mac
    for src, dst in ((a, b), (b, a)):
        rx, tx = _mcast_receiver(dst), _mcast_sender(src)
        try:
            tx.sendto(b"beat from " + src.name.encode(), (HEARTBEAT_GROUP, HEARTBEAT_PORT))
            data, (addr, _) = rx.recvfrom(512)
            assert data == b"beat from " + src.name.encode() and addr == src.address
        finally:
            rx.close()
            tx.close()


def test_zmq_reaches_another_unit(testbed):
    # The way forwarders talk: REQ/REP on port 8800 across the bridge.
    import zmq
    a, b = testbed.add_unit(), testbed.add_unit()
    ctx_a, ctx_b = peer.zmq_context_in(a.unit.pid), peer.zmq_context_in(b.unit.pid)
    rep, req = ctx_b.socket(zmq.REP), ctx_a.socket(zmq.REQ)
    try:
        peer.zmq_bind_in(b.unit.pid, rep, f"tcp://*:{peer.PEER_PORT}")
        req.connect(f"tcp://{b.address}:{peer.PEER_PORT}")
        req.send(b"ping")
        assert rep.poll(3000) and rep.recv() == b"ping"
        rep.send(b"pong")
        assert req.poll(3000) and req.recv() == b"pong"
        assert ("tcp", "0.0.0.0", peer.PEER_PORT) in b.unit.listening()
        assert not any(p == peer.PEER_PORT for _, _, p in a.unit.listening())
    finally:
        req.close(0)
        rep.close(0)
        ctx_a.term()
        ctx_b.term()


def test_teardown_leaves_nothing_behind(tmp_path, require_root):
    links_before = subprocess.run(["ip", "-o", "link"], stdout=subprocess.PIPE).stdout
    bed = harness.Testbed(tmp_path)
    u = bed.add_unit()
    u.start()
    pids = [bed.lan.pid, u.unit.pid, u.daemon.pid]
    inode = os.stat(f"/proc/{u.unit.pid}/ns/net").st_ino
    bed.close()
    assert wait_until(lambda: not any(os.path.exists(f"/proc/{p}") for p in pids), 5), \
        "processes outlived the teardown"
    left = [p for p in os.listdir("/proc") if p.isdigit()
            and sandbox._ns_inode(int(p), "net") == inode]
    assert left == [], f"processes still in the unit's network namespace: {left}"
    assert subprocess.run(["ip", "-o", "link"], stdout=subprocess.PIPE).stdout == links_before


def test_killed_test_process_takes_its_units_along(tmp_path, require_root, forwarder_bin):
    # A test run killed outright (no finalizers, no atexit) must still leave
    # nothing running: every child dies with it, and the namespaces with them.
    script = f"""
import sys, time
sys.path.insert(0, {str(sandbox.FUNCTIONAL_DIR)!r})
from framework import harness
bed = harness.Testbed({str(tmp_path)!r})
u = bed.add_unit(web=True)
u.start()
print(bed.lan.pid, u.unit.pid, u.daemon.pid, u.web.proc.pid, flush=True)
time.sleep(60)
"""
    child = subprocess.Popen([sandbox.PYTHON, "-c", script], stdout=subprocess.PIPE)
    try:
        pids = [int(p) for p in child.stdout.readline().split()]
        assert len(pids) == 4 and all(os.path.exists(f"/proc/{p}") for p in pids)
    finally:
        child.kill()
        child.wait()
    assert wait_until(lambda: not any(os.path.exists(f"/proc/{p}") for p in pids), 5), \
        "processes outlived the killed test process"


# The teardown stops each daemon with SIGINT, as a unit's init script does,
# and reports one that does not end cleanly. Stand-ins play the daemon here.
TEARDOWN_CASES = [
    ("exits 0 on SIGINT", "trap 'exit 0' INT; while :; do sleep 0.05; done", None),
    ("ignores SIGINT", "trap '' INT; while :; do sleep 0.05; done", "still running"),
    ("exits 3 on SIGINT", "trap 'exit 3' INT; while :; do sleep 0.05; done",
     "exited with status 3"),
    ("dies on its own", "exit 5", "ended on its own with status 5"),
    ("leaves a child", "sleep 30 & trap 'exit 0' INT; while :; do sleep 0.05; done",
     "left children running"),
    ("sanitizer report", "trap 'echo \"ERROR: AddressSanitizer: heap-use-after-free\" >&2; "
     "exit 0' INT; while :; do sleep 0.05; done", "reported on standard error"),
]


@pytest.mark.parametrize("label,script,problem", TEARDOWN_CASES,
                         ids=[c[0] for c in TEARDOWN_CASES])
def test_teardown_stops_daemons_with_sigint_and_judges_the_exit(unit, label, script, problem):
    d = unit.unit.spawn("forwarder", ["sh", "-c", script])
    time.sleep(0.3)
    problems = unit.unit.stop_daemons(timeout=2)
    unit.unit.teardown_problems.clear()   # judged here, not again by the fixture
    if problem is None:
        assert problems == [], f"{label}: {problems}"
    else:
        assert len(problems) == 1 and problem in problems[0], f"{label}: {problems}"
    d.kill()
