"""The board bundle (scripts/package) on a board that has nothing but its C
library: unpacked into an empty root, the ARM daemon runs from it under the
emulator with only the bundle's libraries, started, restarted and stopped by
the bundled init script, behind the web server with the bundled
configuration and digest login; the init script starts the daemon again when
it dies, and sends its output to the board's syslog or to a bounded file.

The bundle is the tarball FORWARDER_BUNDLE names (ctest in the board's
build folder sets it after making the bundle)."""

import ctypes
import grp
import hashlib
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from framework import board
from framework import harness
from framework.netadmin import send_settings

USER = "operator"
PASSWORD = "open sesame"
REALM = "kex480"
WEB_HASH = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
PAIR = WEB_HASH + ":" + "0123456789ABCDEF0123456789ABCDEF"
WEB_GROUP = "www-data"
PANEL_TYPES = {".html": "text/html", ".css": "text/css", ".js": "text/javascript"}
# The DHCP client's event script: the bundle's copy, and where udhcpc looks.
DHCP_SCRIPT_INSIDE = "usr/share/forwarder/udhcpc.script"
DHCP_SCRIPT = "/etc/udhcpc/default.script"
DEFAULTS = "/etc/default/forwarder"

_PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def bundle() -> Path:
    named = os.environ.get("FORWARDER_BUNDLE")
    if not named:
        pytest.skip("FORWARDER_BUNDLE names no bundle (scripts/package makes one; "
                    "ctest -L deploy in build-arm runs this test with it)")
    path = Path(named)
    assert path.is_file(), f"FORWARDER_BUNDLE names {path}, which does not exist"
    return path


@pytest.fixture
def adopts_orphans():
    """The init script's shell exits once the daemon is in the background;
    this test process adopts the daemon then, so it can read its exit
    status."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    libc.prctl(_PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def wait_ready(u, after: float, timeout: float = 30, output: str = "forwarder.out") -> int:
    """The pid from the pid file once the host has the daemon's ready
    signal; fails at once, with the daemon's output, if the daemon ends."""
    pid = pid_file(u)
    assert pid is not None, "no pid file after start"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if u.host.wait_call(*harness.READY, timeout=0.2, after=after):
            return pid
        # The init script's watcher is the daemon's parent, not this test.
        if not is_daemon(pid):
            break
    written = u.unit.tmp / output
    text = written.read_text(errors="replace") if written.exists() else "(none)"
    raise AssertionError(f"the daemon from the bundle never told the host it is ready; "
                         f"its output:\n{text}\n{u.host.transcript()}")


def cmdline(pid: int) -> list[str]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return []


def is_daemon(pid: int) -> bool:
    return "/usr/bin/forwarder" in cmdline(pid)


def daemons(u) -> list[int]:
    return [p for p in u.unit.processes_inside() if is_daemon(p)]


def watchers(u) -> list[int]:
    """The init script's watchers running in the unit."""
    return [p for p in u.unit.processes_inside() if cmdline(p)[-2:] == [board.INIT_SCRIPT, "watch"]]


def environment(pid: int) -> dict[str, str]:
    raw = Path(f"/proc/{pid}/environ").read_bytes().decode(errors="replace")
    return dict(e.split("=", 1) for e in raw.split("\0") if "=" in e)


def exit_status(pid: int) -> int:
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def pid_file(u) -> int | None:
    r = u.unit.run(["cat", board.PID_FILE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return int(r.stdout) if r.returncode == 0 else None


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def check_manifest(root: Path) -> board.Manifest:
    m = board.read_manifest(root)
    on_disk = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    assert sorted([*m.files, board.MANIFEST]) == on_disk, "the manifest and the files unpacked differ"
    for rel, (size, digest) in m.files.items():
        assert (root / rel).stat().st_size == size, f"{rel}: size differs from the manifest"
        assert sha256(root / rel) == digest, f"{rel}: SHA-256 differs from the manifest"
    inside = sorted(p.name for p in (root / board.LIBRARY_FOLDER.lstrip("/")).iterdir())
    assert sorted(m.libraries) == inside, "the manifest's library list and the library folder differ"
    return m


def board_root(tmp_path: Path, bundle: Path, defaults: str) -> tuple[Path, Path, board.Manifest]:
    """The bundle unpacked into an empty root, with the board's local
    settings for the init script (/etc/default/forwarder: `defaults`, the
    launcher added), and the board's C library beside it: (root, C library
    folder, manifest). The board's programs run through the emulator, whose
    library root holds that C library only."""
    qemu = shutil.which("qemu-arm")
    if qemu is None:
        pytest.skip("qemu-arm is not installed (scripts/cross-build installs it)")
    root = tmp_path / "root"
    board.unpack(bundle, root)
    manifest = check_manifest(root)
    c_library = tmp_path / "c-library"
    provided = board.install_c_library(c_library)
    missing = [n for n in manifest.board_provides if n not in provided]
    assert not missing, f"the manifest counts on the board for {missing}, which its C library lacks"
    (root / "etc/default").mkdir(parents=True)
    (root / "etc/default/forwarder").write_text(f'LAUNCHER="{qemu} -L {c_library}"\n{defaults}')
    return root, c_library, manifest


def set_defaults(u, text: str) -> None:
    """The board's local settings changed in place (the unit's /etc is its own)."""
    launcher = u.unit.read_file(DEFAULTS).decode().splitlines()[0]
    u.unit.run(["sh", "-c", f"cat > {DEFAULTS}"], input=f"{launcher}\n{text}".encode(), check=True)


def test_bundle_runs_on_a_board_that_has_only_its_c_library(testbed, tmp_path, bundle, adopts_orphans):
    # The daemon's output goes to a file to read.
    root, c_library, manifest = board_root(tmp_path, bundle, "OUTPUT=/tmp/forwarder.out\n")
    for rel in ("usr/bin/forwarder", "etc/init.d/S95forwarder", "etc/lighttpd/conf.d/forwarder.conf",
                DHCP_SCRIPT_INSIDE):
        assert (root / rel).is_file(), f"the bundle has no {rel}"
    for rel in ("etc/init.d/S95forwarder", DHCP_SCRIPT_INSIDE):
        assert os.access(root / rel, os.X_OK), f"{rel} is not executable"
    assert not (root / "etc/udhcpc").exists(), "the bundle would replace a board's own DHCP event script"

    u = testbed.add_unit(layer=root, hidden=board.ARM_LIBRARY_FOLDERS, keep=[c_library])
    web = board.BoardWebServer(u.unit).start()

    after = u.host.now() - 0.001
    started = board.init_script(u.unit, "start")
    assert (started.returncode, started.stdout) == (0, "Starting forwarder: OK\n"), started.stdout
    pid = wait_ready(u, after)
    assert "FORWARDER_LOG" not in environment(pid), "a log setting the board does not make"
    # A board without a DHCP event script gets the bundle's.
    linked = u.unit.run(["readlink", DHCP_SCRIPT], stdout=subprocess.PIPE, text=True)
    assert linked.stdout.strip() == "/" + DHCP_SCRIPT_INSIDE, f"{DHCP_SCRIPT}: {linked.stdout!r}"

    mapped = board.arm_objects_mapped(u.unit, pid)
    ours = [p for p in mapped if p.startswith(board.LIBRARY_FOLDER + "/")]
    others = [p for p in mapped if p != "/usr/bin/forwarder" and p not in ours
              and not p.startswith(str(c_library) + "/")]
    assert "/usr/bin/forwarder" in mapped, mapped
    assert sorted(Path(p).name for p in ours) == sorted(manifest.libraries), \
        f"the daemon loads {ours}; the bundle holds {manifest.libraries}"
    assert others == [], f"ARM objects loaded from outside the bundle and the C library: {others}"

    # The account from the host: the user file goes to the web server's
    # group, which lighttpd, running as that group's user, reads.
    send_settings(u, [(7, USER), (8, PAIR)])
    user_file = u.unit.tmp / "lighttpd.user"
    # The file goes into place behind the account's programs, after the answer.
    assert harness.wait_until(user_file.exists, 10), "no web user file after the account commands"
    info = os.lstat(user_file)
    assert (stat.S_IMODE(info.st_mode), info.st_gid) == (0o640, grp.getgrnam(WEB_GROUP).gr_gid), \
        "the web user file must be 0640 and belong to the web server's group"
    status = Path(f"/proc/{web.proc.pid}/status").read_text()
    web_uid = next(ln.split()[1] for ln in status.splitlines() if ln.startswith("Uid:"))
    assert int(web_uid) == pwd.getpwnam(WEB_GROUP).pw_uid, "lighttpd does not run as www-data"

    page = web.curl("/brambleworks/tmcode", user=f"{USER}:{PASSWORD}", timeout=20)
    assert page.status == 200, page.raw_headers
    assert page.headers.get("access-control-allow-origin") == "*", page.raw_headers
    assert len(page.body.split(b":")) == 4, f"not a timecode: {page.body!r}"
    for who in (None, f"{USER}:wrong", f"someone:{PASSWORD}"):
        refused = web.curl("/brambleworks/tmcode", user=who)
        assert refused.status == 401, f"{who}: {refused.raw_headers}"
    # The control panel, when the bundle has one: every file comes back as
    # it was packed, with the type a browser needs, and a refused login
    # gets the panel's own page.
    panel = root / "var/www/forwarder"
    for f in sorted(p for p in panel.rglob("*") if p.is_file()):
        rel = "/" + str(f.relative_to(panel))
        got = web.curl(rel, user=f"{USER}:{PASSWORD}")
        assert (got.status, got.body) == (200, f.read_bytes()), f"{rel}: {got.raw_headers}"
        if f.suffix in PANEL_TYPES:
            assert got.headers.get("content-type", "").startswith(PANEL_TYPES[f.suffix]), \
                f"{rel}: {got.raw_headers}"
    if (panel / "index.html").exists():
        assert web.curl("/", user=f"{USER}:{PASSWORD}").body == (panel / "index.html").read_bytes()
    if (panel / "status-401.html").exists():
        assert web.curl("/").body == (panel / "status-401.html").read_bytes(), \
            "a refused login does not get the panel's page"

    # restart: the daemon stops with status 0 and a new one tells the host;
    # a DHCP event script the board has by then is its own and stays.
    u.unit.run(["sh", "-c", f"rm {DHCP_SCRIPT} && echo '#!/bin/sh' > {DHCP_SCRIPT}"], check=True)
    after = u.host.now() - 0.001
    restarted = board.init_script(u.unit, "restart")
    assert (restarted.returncode, restarted.stdout) == (
        0, "Stopping forwarder: OK\nStarting forwarder: OK\n"), restarted.stdout
    assert exit_status(pid) == 0, "the daemon's exit status on restart"
    new_pid = wait_ready(u, after)
    assert new_pid != pid
    assert u.unit.read_file(DHCP_SCRIPT) == b"#!/bin/sh\n", "the board's own DHCP event script was replaced"

    stopped = board.init_script(u.unit, "stop")
    assert (stopped.returncode, stopped.stdout) == (0, "Stopping forwarder: OK\n"), stopped.stdout
    assert exit_status(new_pid) == 0, "the daemon's exit status on stop"
    assert pid_file(u) is None, "the pid file outlives the daemon"
    output = (u.unit.tmp / "forwarder.out").read_bytes()
    assert output.count(b"Application aborting...\n") == 2, output

    assert watchers(u) == [] and daemons(u) == [], "the stop left a watcher or a daemon behind"

    again = board.init_script(u.unit, "stop")
    assert (again.returncode, again.stdout) == (0, "Stopping forwarder: not running\n")


def test_daemon_is_started_again_when_it_dies_and_a_stop_stays_a_stop(testbed, tmp_path, bundle,
                                                                        adopts_orphans):
    root, c_library, _ = board_root(tmp_path, bundle, "OUTPUT=/tmp/forwarder.out\nFORWARDER_LOG=stdout\n")
    u = testbed.add_unit(layer=root, hidden=board.ARM_LIBRARY_FOLDERS, keep=[c_library])
    web = board.BoardWebServer(u.unit).start()
    after = u.host.now() - 0.001
    assert board.init_script(u.unit, "start").stdout == "Starting forwarder: OK\n"
    pid = wait_ready(u, after)
    assert environment(pid).get("FORWARDER_LOG") == "stdout", "the init script hands the log setting on"
    send_settings(u, [(7, USER), (8, PAIR)])
    assert len(watchers(u)) == 1, "one watcher runs beside the daemon"

    # Killed outright: nothing of its own ends it, the watcher starts it again.
    after = u.host.now() - 0.001
    os.kill(pid, signal.SIGKILL)
    assert harness.wait_until(lambda: pid_file(u) not in (None, pid), 10), "no new daemon after the kill"
    again = wait_ready(u, after)
    assert is_daemon(again) and not is_daemon(pid)
    send_settings(u, [(7, USER), (8, PAIR)])
    assert harness.wait_until((u.unit.tmp / "lighttpd.user").exists, 10), "no web user file"
    page = web.curl("/brambleworks/tmcode", user=f"{USER}:{PASSWORD}", timeout=20)
    assert page.status == 200 and len(page.body.split(b":")) == 4, page.raw_headers
    output = (u.unit.tmp / "forwarder.out").read_text()
    assert re.search(r"^forwarder exited \(status 137\) after \d+ s; starting it again in 1 s$", output, re.M), \
        output

    # A stop stays a stop: the watcher goes first, the daemon ends its own
    # way, and nothing comes back once the watcher's pause has passed.
    ready_calls = len(u.host.calls(*harness.READY))
    stopped = board.init_script(u.unit, "stop")
    assert (stopped.returncode, stopped.stdout) == (0, "Stopping forwarder: OK\n"), stopped.stdout
    assert exit_status(again) == 0, "the daemon's exit status on stop"
    time.sleep(2.5)
    assert watchers(u) == [] and daemons(u) == [], "a watcher or a daemon after the stop"
    assert pid_file(u) is None and len(u.host.calls(*harness.READY)) == ready_calls


def test_output_goes_to_the_syslog_or_to_a_bounded_file(testbed, tmp_path, bundle, adopts_orphans):
    root, c_library, _ = board_root(tmp_path, bundle, "")   # OUTPUT left at its default, the syslog
    u = testbed.add_unit(layer=root, hidden=board.ARM_LIBRARY_FOLDERS, keep=[c_library])
    syslog = u.unit.spawn("syslogd", ["busybox", "syslogd", "-n", "-O", "/tmp/messages"])
    assert harness.wait_until(lambda: u.unit.run(["test", "-S", "/dev/log"]).returncode == 0, 5), \
        f"no syslog socket: {syslog.stderr()!r}"
    after = u.host.now() - 0.001
    assert board.init_script(u.unit, "start").stdout == "Starting forwarder: OK\n"
    wait_ready(u, after)
    assert board.init_script(u.unit, "stop").stdout == "Stopping forwarder: OK\n"
    messages = u.unit.tmp / "messages"
    assert harness.wait_until(lambda: "Application aborting..." in messages.read_text(), 5), \
        messages.read_text()
    logged = [ln for ln in messages.read_text().splitlines() if " forwarder: " in ln]
    assert any(ln.endswith(" forwarder: Application aborting...") for ln in logged), logged

    # A file kept under 1 kB with one older copy; the packet trace fills it.
    set_defaults(u, "OUTPUT=/tmp/bounded.out\nOUTPUT_KB=1\nDAEMON_ARGS=trace\n")
    after = u.host.now() - 0.001
    assert board.init_script(u.unit, "start").stdout == "Starting forwarder: OK\n"
    wait_ready(u, after, output="bounded.out")
    send_settings(u, [(6, "")] * 30)
    assert board.init_script(u.unit, "stop").stdout == "Stopping forwarder: OK\n"
    # The daemon's last lines follow its stop; then the writer has all.
    files = [u.unit.tmp / "bounded.out.1", u.unit.tmp / "bounded.out"]
    written = lambda: "".join(f.read_text() for f in files if f.exists())   # noqa: E731
    assert harness.wait_until(lambda: "Application aborting...\n" in written(), 5), written()
    sizes = [f.stat().st_size for f in files]
    assert all(0 < n <= 1024 for n in sizes), f"sizes {sizes}: a file passed its bound"
    assert "5A 00 00 00 05 E0 06 00 24 95" in written(), "the trace of the host's commands"
