"""A board made from the bundle that scripts/package builds: an empty root
with the tarball unpacked into it, the board's own C library beside it for
the emulator, and the web server in front with the bundle's configuration.

The unit sees the root laid over its file system (sandbox.Unit's layer), so
the bundle's files are at the paths the board has (/usr/bin/forwarder,
/etc/init.d/S95forwarder, ...), and the folders where this machine keeps
its ARM libraries are hidden, so nothing but the bundle and the C library
can be loaded.
"""

from __future__ import annotations

import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

from .sandbox import Unit
from .webserver import WebServer

# The cross toolchain's root: its lib/ holds the C library a board has.
CROSS_ROOT = Path("/usr/arm-linux-gnueabihf")
# Where this machine keeps ARM libraries; a board unit sees them empty.
ARM_LIBRARY_FOLDERS = ["/usr/arm-linux-gnueabihf", "/usr/lib/arm-linux-gnueabihf"]
INIT_SCRIPT = "/etc/init.d/S95forwarder"
WEB_CONFIG = "/etc/lighttpd/conf.d/forwarder.conf"
MANIFEST = "usr/share/forwarder/MANIFEST"
PID_FILE = "/var/run/forwarder.pid"
LIBRARY_FOLDER = "/usr/lib/forwarder"


@dataclass
class Manifest:
    header: list[str]              # the comment lines
    files: dict[str, tuple[int, str]]  # path below / -> (size, SHA-256)
    libraries: list[str]           # sonames said to be inside
    board_provides: list[str]      # sonames said to come from the board


def unpack(bundle: Path, root: Path) -> None:
    """tar -xzf as on the board, into an empty folder."""
    root.mkdir(parents=True)
    subprocess.run(["tar", "-xzf", str(bundle), "-C", str(root)], check=True, timeout=60)


def read_manifest(root: Path) -> Manifest:
    header, files, libraries, provides = [], {}, [], []
    section = None
    for line in (root / MANIFEST).read_text().splitlines():
        if not line.startswith("#"):
            size, digest, path = line.split(" ", 2)
            files[path] = (int(size), digest)
            continue
        header.append(line)
        if line.startswith("# the board provides:"):
            provides = [n.strip() for n in line[line.index("(") + 1:line.rindex(")")].split(",")]
        elif line.startswith("# libraries inside"):
            section = "libraries"
        elif line.startswith("#   ") and section == "libraries":
            if line.strip() != "#   none":
                libraries.append(line.split()[1])
        else:
            section = None
    return Manifest(header, files, libraries, provides)


def install_c_library(dest: Path) -> list[str]:
    """Copies the board's C library, the shared objects of the package that
    installed the cross root's libc.so.6, into dest/lib; their names."""
    owner = subprocess.run(["dpkg-query", "--search", str(CROSS_ROOT / "lib" / "libc.so.6")],
                           stdout=subprocess.PIPE, text=True, check=True).stdout
    package = owner.split(": ", 1)[0]
    listed = subprocess.run(["dpkg-query", "-L", package], stdout=subprocess.PIPE, text=True,
                            check=True).stdout.split()
    lib = dest / "lib"
    lib.mkdir(parents=True)
    names = []
    for path in listed:
        p = Path(path)
        if p.parent == CROSS_ROOT / "lib" and ".so" in p.name and p.exists():
            shutil.copyfile(p.resolve(), lib / p.name)
            names.append(p.name)
    return sorted(names)


class BoardWebServer(WebServer):
    """lighttpd with a main configuration standing in for the board's: the
    port, the logs, and the bundle's part taken in by include, as the
    board's lighttpd.conf does."""

    # lighttpd opens its log after it has become www-data: the log goes to
    # the unit's /tmp, where that user may write.
    def _config_text(self) -> str:
        return f"""# The board's lighttpd.conf, reduced to what a unit needs; the rest is the bundle's.
server.bind = "0.0.0.0"
server.port = {self.port}
server.errorlog = "/tmp/lighttpd.error.log"
server.pid-file = "/tmp/lighttpd.pid"
server.max-keep-alive-requests = 0
include "{WEB_CONFIG}"
"""


def init_script(unit: Unit, verb: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs the bundle's init script inside the unit, as the board's init
    does; its output and exit status."""
    return unit.run([INIT_SCRIPT, verb], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    text=True, timeout=timeout)


def arm_objects_mapped(unit: Unit, pid: int) -> list[str]:
    """Every 32-bit ARM file the process has mapped, by its path inside the
    unit: under the emulator these are the program and the libraries the
    loader found for it."""
    found = []
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        parts = line.split(None, 5)
        if len(parts) < 6 or not parts[5].startswith("/"):
            continue
        path = parts[5].removesuffix(" (deleted)")
        try:
            with open(f"/proc/{pid}/root{path}", "rb") as f:
                head = f.read(20)
        except OSError:
            continue
        # ELF, 32-bit, machine 40 (ARM)
        if head[:4] == b"\x7fELF" and head[4] == 1 and int.from_bytes(head[18:20], "little") == 40:
            if path not in found:
                found.append(path)
    return found
