"""A DHCP server on a test's LAN: busybox udhcpd on the bridge, handing out
addresses of the LAN's subnet from a pool, with the bridge as the router.
Its configuration, lease file and output live in the LAN's work folder; it
ends with the LAN, or when stopped, by its pid."""

from __future__ import annotations

import shutil
import signal
import subprocess
import time
from pathlib import Path

from . import sandbox

DHCP_SERVER_PORT = 67
NETMASK = "255.255.255.0"


class DhcpServer:
    def __init__(self, lan: sandbox.Lan, first: int = 100, last: int = 109,
                 lease_seconds: int = 3600):
        """Hands out lan.subnet.first to lan.subnet.last."""
        if shutil.which("busybox") is None:
            raise sandbox.SandboxError("a DHCP server needs busybox (scripts/setup installs it)")
        self.lan = lan
        self.first, self.last = first, last
        self.lease_seconds = lease_seconds
        self.proc: sandbox.Process | None = None
        self.runs = 0

    @property
    def router(self) -> str:
        return self.lan.gateway

    def pool(self) -> list[str]:
        return [f"{self.lan.subnet}.{i}" for i in range(self.first, self.last + 1)]

    @property
    def lease_file(self) -> Path:
        return self.lan.workdir / f"udhcpd{self.runs}.leases"

    def _config(self) -> Path:
        conf = self.lan.workdir / f"udhcpd{self.runs}.conf"
        conf.write_text(
            f"start {self.lan.subnet}.{self.first}\n"
            f"end {self.lan.subnet}.{self.last}\n"
            "interface br0\n"
            f"max_leases {self.last - self.first + 1}\n"
            f"lease_file {self.lease_file}\n"
            f"pidfile {self.lan.workdir / f'udhcpd{self.runs}.pid'}\n"
            f"opt subnet {NETMASK}\n"
            f"opt router {self.router}\n"
            f"opt lease {self.lease_seconds}\n")
        self.lease_file.write_bytes(b"")
        return conf

    def start(self, timeout: float = 10) -> "DhcpServer":
        """Starts serving, with no leases of an earlier run; returns once the
        server listens on the bridge."""
        self.runs += 1
        self.proc = self.lan.spawn("udhcpd", ["busybox", "udhcpd", "-f", str(self._config())])
        deadline = time.monotonic() + timeout
        while not self._listening():
            if not self.proc.running() or time.monotonic() > deadline:
                raise sandbox.SandboxError(f"udhcpd did not start: {self.proc.stderr()!r}")
            time.sleep(0.05)
        return self

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.kill()
            self.proc = None

    def restart(self, first: int, last: int) -> "DhcpServer":
        """A server with another pool and no memory of the leases given:
        a unit that asks again gets an address from the new pool."""
        self.stop()
        self.first, self.last = first, last
        return self.start()

    def leases(self) -> list[dict[str, str]]:
        """The leases given, as busybox's dumpleases shows them (mac, ip,
        host name): the server writes its lease file on SIGUSR1."""
        before = self.lease_file.stat().st_mtime_ns
        self.proc.signal(signal.SIGUSR1)
        self.proc.handled = False   # still the teardown's to end
        deadline = time.monotonic() + 5
        while self.lease_file.stat().st_mtime_ns == before and time.monotonic() < deadline:
            time.sleep(0.05)
        out = subprocess.run(["busybox", "dumpleases", "-f", str(self.lease_file)],
                             stdout=subprocess.PIPE, text=True, timeout=10).stdout
        lines = out.splitlines()
        if not lines:
            return []
        # Fixed columns under the heading; a host name may be empty.
        host, expires = lines[0].index("Host Name"), lines[0].index("Expires")
        found = []
        for line in lines[1:]:
            parts = line.split()
            if len(parts) >= 2:
                found.append({"mac": parts[0], "ip": parts[1], "host": line[host:expires].strip()})
        return found

    def log(self) -> str:
        return self.proc.stderr().decode(errors="replace") if self.proc else ""

    def _listening(self) -> bool:
        try:
            lines = Path(f"/proc/{self.lan.pid}/net/udp").read_text().splitlines()[1:]
        except OSError:
            return False
        return any(int(ln.split()[1].split(":")[1], 16) == DHCP_SERVER_PORT for ln in lines)
