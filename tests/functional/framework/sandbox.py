"""Simulated units: Linux namespaces in which the real daemon runs unchanged.

A Lan is a network namespace holding a bridge; a Unit is a set of mount,
network and host-name namespaces with

  * /dev/ttyS1 a link to the slave of a pseudo-terminal whose master the
    test (the host simulator) holds, both sides raw;
  * a private /tmp and /dev, /sys mounted again for the unit's own interfaces;
  * eth0, one end of a veth pair with a fixed MAC and an address in a private
    subnet, the other end on the Lan's bridge, plus the multicast route;
  * the system programs the daemon runs replaced by stubs that append their
    argument vector, tab-separated, to a record file; with real_programs,
    udhcpc, ifconfig, route and hostname are then carried out by busybox,
    killall signals the processes of that name inside the unit (never one
    outside it), and udhcpc's event script is the board's (deploy/);
  * optionally a board's root folder laid over the unit's file system, as if
    unpacked at / (each of its files shows at its own path), with a private
    /run and /etc, and chosen folders of this machine shown empty.

Everything is torn down by process id: the processes started here, then any
process still inside the unit's namespaces, then the holders whose exit ends
the namespaces, mounts, veth pairs and bridge with them. Children are started
with PR_SET_PDEATHSIG(SIGKILL), so they also die when the test process dies.
"""

from __future__ import annotations

import atexit
import ctypes
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import threading
import time
import tty
from dataclasses import dataclass
from pathlib import Path

FRAMEWORK_DIR = Path(__file__).resolve().parent
FUNCTIONAL_DIR = FRAMEWORK_DIR.parent
REPO = FUNCTIONAL_DIR.parent.parent
PYTHON = "/usr/bin/python3"

# Programs the daemon runs, by where it may look for them. Each absolute
# location gets a stub through an overlay on its folder; every name also has
# a stub in the folder first on the daemon's PATH.
STUBBED = {
    "/usr/bin": ["killall", "hostname"],
    "/usr/sbin": ["ifconfig", "udhcpc", "route", "adduser", "deluser"],
    "/etc/init.d": ["S91smb"],
}
PATH_STUBS = ["killall", "hostname", "ifconfig", "udhcpc", "route", "adduser", "deluser"]

# Every stub first records how it was run ($0, then each argument,
# tab-separated, one line per run).
STUB_RECORD = """#!/bin/sh
# Stands in for a system program inside a simulated unit.
tab=$(printf '\\t')
line=$0
for a in "$@"; do line="$line$tab$a"; done
printf '%s\\n' "$line" >> {record}
"""
STUB_SCRIPT = STUB_RECORD + "exit 0\n"
# With real programs: the busybox applet of the same name, linked from the
# unit's own folder so that the process is called by that name (killall
# finds it so).
REAL_STUB_SCRIPT = STUB_RECORD + 'exec {applets}/{name} "$@"\n'
# A real killall in a unit without a PID namespace of its own would reach
# every process of that name on the machine. This one signals only those
# that share the unit's network namespace; it takes "-SIGNAL NAME...".
KILLALL_STUB_SCRIPT = STUB_RECORD + """sig=TERM
case "$1" in -*) sig=${1#-}; shift ;; esac
here=$(readlink /proc/self/ns/net)
status=1
for name in "$@"; do
  for d in /proc/[0-9]*; do
    read -r comm 2>/dev/null < "$d/comm" || continue
    [ "$comm" = "$name" ] || continue
    [ "$(readlink "$d/ns/net" 2>/dev/null)" = "$here" ] || continue
    kill -"$sig" "${d#/proc/}" 2>/dev/null && status=0
  done
done
exit $status
"""
# What busybox carries out in a unit with real programs.
REAL_APPLETS = ["udhcpc", "ifconfig", "route", "hostname"]
# Programs the real ones leave running by design: udhcpc holds the lease
# after the daemon that started it has gone, as on a board.
REAL_BACKGROUND = {"udhcpc"}
DHCP_EVENT_SCRIPT = REPO / "deploy" / "udhcpc.script"

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_CLONE_NEWNET = 0x40000000


def _die_with_parent() -> None:
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def forwarder_binary() -> Path:
    return Path(os.environ.get("FORWARDER_BIN") or REPO / "build" / "forwarder").resolve()


def forwarder_launcher() -> list[str]:
    """What the daemon is started through, from FORWARDER_LAUNCHER: nothing
    by default; for the board's ARM build the emulator and its library root,
    e.g. "qemu-arm -L /usr/arm-linux-gnueabihf". The unit sees the build
    machine's /usr, so the emulator and that root are there inside it too."""
    return shlex.split(os.environ.get("FORWARDER_LAUNCHER", ""))


def is_root() -> bool:
    return os.geteuid() == 0


class SandboxError(RuntimeError):
    pass


# Everything live, so that an interrupted run still tears down at exit.
_live: list = []
_live_lock = threading.Lock()


def _register(obj) -> None:
    with _live_lock:
        _live.append(obj)


def _unregister(obj) -> None:
    with _live_lock:
        if obj in _live:
            _live.remove(obj)


@atexit.register
def close_all() -> None:
    with _live_lock:
        objs = list(reversed(_live))
    for o in objs:
        try:
            o.close()
        except Exception:
            pass


def _ns_inode(pid: int, kind: str) -> int | None:
    try:
        return os.stat(f"/proc/{pid}/ns/{kind}").st_ino
    except OSError:
        return None


def _read_line(proc: subprocess.Popen, timeout: float) -> str:
    fd = proc.stdout.fileno()
    buf = b""
    deadline = time.monotonic() + timeout
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            break
        chunk = os.read(fd, 256)
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace").strip()


def _children_of(pid: int) -> list[int]:
    try:
        return [int(c) for c in
                Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def _alive(pid: int) -> bool:
    """Running and not a zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def _comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def _kill_wait(proc: subprocess.Popen, sig=signal.SIGKILL, timeout: float = 5.0) -> None:
    if proc.poll() is None:
        try:
            os.kill(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout)


def in_netns(pid: int, fn):
    """fn() run in the network namespace of `pid`, its result returned. A
    throw-away thread enters the namespace, runs fn and ends; sockets made
    there stay in that namespace, and no other thread of the test moves."""
    result: dict = {}

    def enter():
        try:
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            result["value"] = fn()
        except Exception as e:
            result["error"] = e

    t = threading.Thread(target=enter, name="in-netns")
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def socket_in_netns(pid: int, family: int, type_: int):
    """A socket that lives in the network namespace of `pid`."""
    import socket as socketmod
    return in_netns(pid, lambda: socketmod.socket(family, type_))


# ---------------------------------------------------------------- processes

class Process:
    """A program started inside a unit, its output in files."""

    def __init__(self, name: str, popen: subprocess.Popen, stdout: Path, stderr: Path):
        self.name, self.popen = name, popen
        self.stdout_path, self.stderr_path = stdout, stderr
        self.started = time.monotonic()
        self.handled = False
        self.judged = False   # its standard error read by the teardown

    @property
    def pid(self) -> int:
        return self.popen.pid

    def running(self) -> bool:
        return self.popen.poll() is None

    def signal(self, sig: int) -> None:
        # A process a test signals or kills is the test's to judge, not the
        # teardown's.
        self.handled = True
        if self.running():
            os.kill(self.pid, sig)

    def wait(self, timeout: float) -> int | None:
        """Exit status, or None if still running after timeout seconds."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    @property
    def returncode(self) -> int | None:
        return self.popen.poll()

    def stdout(self) -> bytes:
        return self.stdout_path.read_bytes() if self.stdout_path.exists() else b""

    def stderr(self) -> bytes:
        return self.stderr_path.read_bytes() if self.stderr_path.exists() else b""

    def kill(self) -> None:
        self.handled = True
        _kill_wait(self.popen)


# ---------------------------------------------------------------- the LAN

class Lan:
    """A network namespace with one bridge that the units' eth0 peers join.
    Nothing on it is routed anywhere else."""

    def __init__(self, workdir: Path, subnet: str = "10.77.0"):
        if not is_root():
            raise SandboxError("simulated units need root")
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.subnet = subnet
        self.units: list[Unit] = []
        self.processes: list[Process] = []
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", PYTHON, str(FRAMEWORK_DIR / "holder.py"), "--lan"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
        _register(self)
        line = _read_line(self.holder, 10)
        if line != "ready":
            self.close()
            raise SandboxError(f"LAN namespace did not start: {line!r}")
        self.gateway = f"{subnet}.254"
        self.ip_batch([
            "link set lo up",
            "link add br0 type bridge mcast_snooping 0 forward_delay 0",
            f"addr add {self.gateway}/24 dev br0",
            "link set br0 up",
            "route add 224.0.0.0/4 dev br0",
        ])

    @property
    def pid(self) -> int:
        return self.holder.pid

    def ip_batch(self, commands: list[str]) -> None:
        _ip_batch(self.pid, commands)

    def address(self, index: int) -> str:
        return f"{self.subnet}.{10 + index}"

    def run(self, argv: list[str], timeout: float = 30, **kw) -> subprocess.CompletedProcess:
        """Run a program in the LAN namespace (e.g. curl to a unit's address)."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-n", "--", *argv],
                              timeout=timeout, preexec_fn=_die_with_parent, **kw)

    def spawn(self, name: str, argv: list[str]) -> Process:
        """Start a program in the LAN namespace (a DHCP server on the
        bridge, say), its output in files; it ends with the LAN."""
        n = sum(1 for p in self.processes if p.name == name)
        stem = f"lan-{name}" if n == 0 else f"lan-{name}.{n}"
        out, err = self.workdir / f"{stem}.stdout", self.workdir / f"{stem}.stderr"
        with open(out, "wb") as fo, open(err, "wb") as fe:
            # nsenter -n execs the program itself: the pid is the program's.
            popen = subprocess.Popen(["nsenter", "-t", str(self.pid), "-n", "--", *argv],
                                     stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                                     preexec_fn=_die_with_parent)
        proc = Process(name, popen, out, err)
        self.processes.append(proc)
        return proc

    def add_unit(self, **kw) -> "Unit":
        index = len(self.units) + 1
        unit = Unit(self, index, self.workdir / f"unit{index}", **kw)
        self.units.append(unit)
        return unit

    def close(self) -> None:
        for u in list(self.units):
            u.close()
        for p in reversed(self.processes):
            p.kill()
        if self.holder.poll() is None:
            try:
                self.holder.stdin.close()
            except OSError:
                pass
            _kill_wait(self.holder)
        _unregister(self)


def _ip_batch(pid: int, commands: list[str]) -> None:
    r = subprocess.run(["nsenter", "-t", str(pid), "-n", "--", "ip", "-batch", "-"],
                       input="\n".join(commands) + "\n", text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=20, preexec_fn=_die_with_parent)
    if r.returncode != 0:
        raise SandboxError(f"ip -batch in {pid} failed: {r.stdout.strip()}")


# ---------------------------------------------------------------- a unit

@dataclass
class Command:
    """One run of a stubbed program, as the stub recorded it."""
    argv: list[str]

    @property
    def line(self) -> str:
        return " ".join(self.argv)


def layer_points(layer: Path) -> list[str]:
    """Where to lay a root folder over this machine's tree: for each of its
    entries the deepest folder above it that this machine has (a folder the
    machine lacks comes in whole with its parent), outermost only."""
    points = set()
    for p in sorted(Path(layer).rglob("*")):
        target = Path("/") / p.relative_to(layer)
        if p.is_dir() and target.is_dir() and not target.is_symlink():
            continue
        d = target.parent
        while not (d.is_dir() and not d.is_symlink()):
            d = d.parent
        if d == Path("/"):
            raise SandboxError(f"{p} would cover the whole root; lay it over a folder")
        points.add(d)
    return sorted(p.as_posix() for p in points
                  if not any(q != p and q in p.parents for q in points))


class Unit:
    def __init__(self, lan: Lan, index: int, workdir: Path, *, serial: bool | str = True,
                 hostname: str | None = None, layer: Path | None = None,
                 hidden: list[str] = (), keep: list[Path] = (), real_programs: bool = False):
        """layer: a root folder whose files the unit sees at their own paths
        over this machine's (read-only), with a private /run and /etc for
        what its programs write there; hidden: folders of this machine the
        unit sees empty; keep: folders under /tmp the unit still needs to
        see; real_programs: the daemon's network programs carried out (see
        the top of this file), with a private /run and /etc too."""
        self.lan, self.index = lan, index
        self.root = Path(workdir)
        self.root.mkdir(parents=True, exist_ok=True)
        self.name = hostname or f"unit{index}"
        self.address = lan.address(index)
        third = int(lan.subnet.split(".")[2])
        self.mac = f"02:00:00:77:{third:02x}:{index:02x}"
        self.processes: list[Process] = []
        self.daemon: Process | None = None
        self.closed = False
        self.teardown_problems: list[str] = []
        self.holder = None
        self._ns: dict[str, int | None] = {}
        self.master = self.slave = -1
        self.preload: str | None = None   # a library the daemon is started with (the real wire)

        self.tmp = self.root / "tmp"          # the unit's /tmp, seen from outside
        self.stub_path_dir = self.root / "stubs"
        self.record = self.root / "commands.log"
        self.real_programs = real_programs
        # Children of the daemon that may outlive it.
        self.background_programs = REAL_BACKGROUND if real_programs else set()
        self.applets = self.root / "applets"
        self.stub_files: dict[str, Path] = {}   # each absolute program's stub, by its path in the unit
        for d in (self.tmp, self.stub_path_dir):
            d.mkdir(exist_ok=True)
        os.chmod(self.tmp, 0o1777)
        self.record.write_text("")
        layers = [Path(layer)] if layer is not None else []
        if real_programs:
            layers.append(self._programs_layer())
        # A board's programs write under /etc (and /run): a private /etc,
        # one overlay that takes in the layers' /etc and the stubs there, so
        # nothing is written to this machine's and no overlay lies on another.
        private_etc = bool(layers)
        # One overlay per folder: the layers' files (read-only) and, where
        # stubs go, the stubs on top of both.
        overlays: dict[str, dict] = {}
        if private_etc:
            overlays["/etc"] = {"target": "/etc", "upper": str(self.root / "overlay" / "etc"),
                                "layers": [str(lay / "etc") for lay in layers if (lay / "etc").is_dir()]}
        for lay in layers:
            for point in layer_points(lay):
                if private_etc and _under(point, "/etc"):
                    continue
                overlays.setdefault(point, {"target": point, "layers": [], "upper": None})["layers"].append(
                    str(lay / point.lstrip("/")))
        for folder, names in STUBBED.items():
            if private_etc and _under(folder, "/etc"):
                upper = Path(overlays["/etc"]["upper"]) / os.path.relpath(folder, "/etc")
            else:
                upper = self.root / "overlay" / folder.strip("/").replace("/", "_")
                overlays.setdefault(folder, {"target": folder, "layers": []})["upper"] = str(upper)
            upper.mkdir(parents=True, exist_ok=True)
            for n in names:
                self._write_stub(upper / n)
                self.stub_files[f"{folder}/{n}"] = upper / n
        for n in PATH_STUBS:
            self._write_stub(self.stub_path_dir / n)

        # serial: True for a pseudo-terminal behind /dev/ttyS1, False for no
        # /dev/ttyS1 at all, or a path for /dev/ttyS1 to point at instead.
        self.serial_path = serial if isinstance(serial, str) else None
        if serial is True:
            # The host's end of the serial line. The test keeps the slave open
            # too, so the line never hangs up between daemon runs; raw on both
            # sides so nothing is echoed or translated before the daemon sets
            # its own attributes.
            self.master, self.slave = os.openpty()
            tty.setraw(self.master)
            tty.setraw(self.slave)
            self.serial_path = os.ttyname(self.slave)

        binary = forwarder_binary()
        cfg = {
            "root": str(self.root),
            "tmp": str(self.tmp),
            "serial": self.serial_path,
            # Outer folders first, so a stub overlay inside a layered folder
            # lies over the layer.
            "overlays": sorted(overlays.values(), key=lambda o: o["target"].count("/")),
            "private_run": bool(layers),
            "hidden": [h for h in hidden if os.path.isdir(h)],
            "hostname": self.name,
            "keep": [str(self.root), str(REPO), str(binary.parent), str(FUNCTIONAL_DIR),
                     *(str(k) for k in keep)],
        }
        cfg_path = self.root / "unit.json"
        cfg_path.write_text(json.dumps(cfg, indent=1))
        _register(self)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--uts", "--propagation", "private", "--",
             PYTHON, str(FRAMEWORK_DIR / "holder.py"), str(cfg_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
        line = _read_line(self.holder, 20)
        if line != "ready":
            self.close()
            raise SandboxError(f"unit {self.name} did not start: {line!r}")
        self._ns = {k: _ns_inode(self.holder.pid, k) for k in ("mnt", "net")}

        peer = f"v{index}"
        try:
            lan.ip_batch([
                f"link add {peer} type veth peer name eth0 netns {self.holder.pid}",
                f"link set {peer} master br0",
                f"link set {peer} up",
            ])
            _ip_batch(self.holder.pid, [
                "link set lo up",
                f"link set eth0 address {self.mac}",
                f"addr add {self.address}/24 dev eth0",
                "link set eth0 up",
                "route add 224.0.0.0/4 dev eth0",
                f"route add default via {lan.gateway}",
            ])
        except Exception:
            self.close()
            raise

    def _write_stub(self, path: Path) -> None:
        name = path.name
        script = STUB_SCRIPT
        if self.real_programs and name in REAL_APPLETS:
            script = REAL_STUB_SCRIPT.replace("{applets}", _sh_quote(str(self.applets))).replace("{name}", name)
        elif self.real_programs and name == "killall":
            script = KILLALL_STUB_SCRIPT
        path.write_text(script.replace("{record}", _sh_quote(str(self.record))))
        path.chmod(0o755)

    def stub_then(self, program: str, shell: str) -> None:
        """The stub of `program` (its path in the unit, one of STUBBED's)
        records its run as every stub does, then runs `shell` (a slow
        script: "sleep 7") and exits 0. Written in place, so the unit sees
        it at once."""
        path = self.stub_files[program]
        script = STUB_RECORD.replace("{record}", _sh_quote(str(self.record))) + shell + "\nexit 0\n"
        with open(path, "w") as f:
            f.write(script)

    def _programs_layer(self) -> Path:
        """The busybox applets linked under their own names, and a root
        folder with what a board keeps for them: udhcpc's event script."""
        busybox = shutil.which("busybox")
        if busybox is None:
            raise SandboxError("real programs need busybox (scripts/setup installs it)")
        self.applets.mkdir(exist_ok=True)
        for name in REAL_APPLETS:
            link = self.applets / name
            if not link.is_symlink():
                link.symlink_to(busybox)
        top = self.root / "programs-layer"
        script = top / "etc" / "udhcpc" / "default.script"
        script.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(DHCP_EVENT_SCRIPT, script)
        script.chmod(0o755)
        return top

    # -- processes ---------------------------------------------------------

    @property
    def pid(self) -> int:
        """The holder's pid: /proc/<pid>/ns/* are the unit's namespaces."""
        return self.holder.pid

    def enter_argv(self) -> list[str]:
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "-u", "--wd=/", "--"]

    @property
    def path_env(self) -> str:
        return f"{self.stub_path_dir}:/usr/sbin:/usr/bin:/sbin:/bin"

    def spawn(self, name: str, argv: list[str], env: dict | None = None) -> Process:
        """Start a program inside the unit with exactly the environment given
        (only PATH by default), its output captured in files."""
        n = sum(1 for p in self.processes if p.name == name)
        stem = name if n == 0 else f"{name}.{n}"
        out, err = self.root / f"{stem}.stdout", self.root / f"{stem}.stderr"
        with open(out, "wb") as fo, open(err, "wb") as fe:
            popen = subprocess.Popen(
                self.enter_argv() + list(argv), stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                env=env if env is not None else {"PATH": self.path_env},
                cwd="/", preexec_fn=_die_with_parent)
        proc = Process(name, popen, out, err)
        self.processes.append(proc)
        return proc

    def run(self, argv: list[str], timeout: float = 30, **kw) -> subprocess.CompletedProcess:
        kw.setdefault("env", {"PATH": self.path_env})
        return subprocess.run(self.enter_argv() + list(argv), timeout=timeout,
                              preexec_fn=_die_with_parent, **kw)

    def start_daemon(self, args: list[str] = (), binary: Path | None = None,
                     env: dict | None = None) -> Process:
        """The daemon started with PATH and whatever `env` adds (a setting
        it reads at start, such as FORWARDER_TCP_KEEPALIVE)."""
        binary = Path(binary or forwarder_binary())
        if not binary.exists():
            raise SandboxError(f"{binary} is missing; build it first")
        env = {**(env or {}), "PATH": self.path_env}
        if self.preload:
            env["LD_PRELOAD"] = self.preload
        self.daemon = self.spawn("forwarder", [*forwarder_launcher(), str(binary), *args], env=env)
        return self.daemon

    def stop_daemon(self, timeout: float = 10) -> int | None:
        """SIGINT, the way the daemon is meant to be stopped; its exit status."""
        d = self.daemon
        if d is None:
            return None
        d.signal(signal.SIGINT)
        rc = d.wait(timeout)
        if rc is None:
            d.kill()
        return rc

    def stop_daemons(self, timeout: float = 5.0) -> list[str]:
        """Ends every daemon still running the way a unit's init script does,
        with SIGINT, and says what went wrong: a daemon that does not exit
        with status 0 within the time-out, a child of its left running, a
        sanitizer report on its standard error. A daemon that ended before
        the teardown without the test signalling it must have exited with 0."""
        problems = []
        for d in (p for p in self.processes if p.name == "forwarder"):
            if d.handled:
                continue
            if not d.running():
                if d.returncode != 0:
                    problems.append(f"daemon {d.pid} ended on its own with status {d.returncode}")
                continue
            children = _children_of(d.pid)
            d.signal(signal.SIGINT)
            rc = d.wait(timeout)
            if rc is None:
                problems.append(f"daemon {d.pid} still running {timeout:.0f} s after SIGINT")
            elif rc != 0:
                problems.append(f"daemon {d.pid} exited with status {rc} after SIGINT")
            left = [c for c in children if _alive(c) and _comm(c) not in self.background_programs]
            if left:
                problems.append(f"daemon {d.pid} left children running: {left}")
        for d in (p for p in self.processes if p.name == "forwarder" and not p.judged):
            d.judged = True
            err = d.stderr().decode(errors="replace")
            if "Sanitizer" in err or "runtime error:" in err:
                problems.append(f"daemon {d.pid} reported on standard error:\n{err[-4000:]}")
        self.teardown_problems += problems
        return problems

    def processes_inside(self) -> list[int]:
        """Pids of every process in the unit's namespaces but the holder."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in (self.pid, os.getpid()):
                continue
            pid = int(entry)
            if any(self._ns.get(k) is not None and _ns_inode(pid, k) == self._ns[k]
                   for k in ("mnt", "net")):
                found.append(pid)
        return found

    def pids_of(self, name: str) -> list[int]:
        """Processes inside the unit called `name`, as killall finds them."""
        return [p for p in self.processes_inside() if _comm(p) == name]

    # -- what happened inside ----------------------------------------------

    def commands(self) -> list[Command]:
        """Every stubbed program run so far, in the order recorded. A program
        found through PATH shows its bare name, one run by absolute path that
        path, so each reads like the command line the daemon gave."""
        out = []
        prefix = str(self.stub_path_dir) + "/"
        for line in self.record.read_text().splitlines():
            argv = line.split("\t")
            if argv[0].startswith(prefix):
                argv[0] = argv[0][len(prefix):]
            out.append(Command(argv))
        return out

    def command_lines(self) -> list[str]:
        return [c.line for c in self.commands()]

    def listening(self) -> list[tuple[str, str, int]]:
        """(protocol, address, port) of every listening TCP socket and every
        bound UDP socket in the unit's network namespace."""
        found = []
        for proto in ("tcp", "tcp6", "udp", "udp6"):
            try:
                lines = Path(f"/proc/{self.pid}/net/{proto}").read_text().splitlines()[1:]
            except OSError:
                continue
            for ln in lines:
                parts = ln.split()
                local, state = parts[1], parts[3]
                if proto.startswith("tcp") and state != "0A":   # 0A: LISTEN
                    continue
                addr, port = local.split(":")
                found.append((proto, _proc_addr(addr), int(port, 16)))
        return found

    def wait_listening(self, port: int, proto: str = "tcp", timeout: float = 10) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(p.startswith(proto) and po == port for p, _, po in self.listening()):
                return True
            time.sleep(0.05)
        return False

    def socket(self, family: int, type_: int):
        return socket_in_netns(self.pid, family, type_)

    def read_file(self, path: str) -> bytes:
        """A file as the unit sees it; its /tmp lives in the work folder."""
        if path.startswith("/tmp/"):
            return (self.tmp / path[5:]).read_bytes()
        return self.run(["cat", path], stdout=subprocess.PIPE, check=True).stdout

    # -- teardown ----------------------------------------------------------

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        self.stop_daemons()
        for p in reversed(self.processes):
            p.kill()
        if self.holder is not None:
            for _ in range(3):
                left = self.processes_inside()
                if not left:
                    break
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.05)
            try:
                self.holder.stdin.close()
            except OSError:
                pass
            _kill_wait(self.holder)
        for fd in (self.master, self.slave):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.master = self.slave = -1
        _unregister(self)


def _under(path: str, top: str) -> bool:
    return path == top or path.startswith(top.rstrip("/") + "/")


def _sh_quote(s: str) -> str:
    return "'" + s.replace("'", "'\\''") + "'"


def _proc_addr(hexaddr: str) -> str:
    if len(hexaddr) == 8:
        return ".".join(str(b) for b in reversed(bytes.fromhex(hexaddr)))
    return hexaddr
