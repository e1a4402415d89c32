"""A relay from 127.0.0.1:port on this machine to a unit's web server inside
the LAN namespace, so a browser on the machine reaches the unit's pages.

It also watches what passes: the unit's web server closes every connection
after one answer (no keep-alive), so a connection whose request line names
a path under the watched prefix is one request in flight from its first
byte until the server closes it. The relay counts them, keeps the largest
number ever open at once and the time each one was open.
"""

from __future__ import annotations

import socket
import threading
import time
from dataclasses import dataclass, field

from . import sandbox


@dataclass
class Exchange:
    path: str
    start: float
    end: float | None = None


@dataclass
class RelayStats:
    in_flight: int = 0
    max_in_flight: int = 0
    exchanges: list[Exchange] = field(default_factory=list)


class Relay:
    """127.0.0.1:port (0: any free port) to address:target_port in the LAN."""

    def __init__(self, lan: sandbox.Lan, address: str, port: int = 0, target_port: int = 80,
                 watch: bytes = b"/brambleworks/"):
        self.lan, self.target, self.watch = lan, (address, target_port), watch
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", port))
        self.srv.listen(32)
        self.srv.settimeout(0.5)
        self.port = self.srv.getsockname()[1]
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.stats = RelayStats()
        threading.Thread(target=self._accept, daemon=True, name=f"relay-{self.port}").start()

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def reset(self) -> None:
        with self.lock:
            self.stats = RelayStats(in_flight=self.stats.in_flight, max_in_flight=self.stats.in_flight)

    def snapshot(self) -> RelayStats:
        with self.lock:
            return RelayStats(self.stats.in_flight, self.stats.max_in_flight, list(self.stats.exchanges))

    def _accept(self) -> None:
        while not self.stop.is_set():
            try:
                client, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client: socket.socket) -> None:
        try:
            inner = sandbox.socket_in_netns(self.lan.pid, socket.AF_INET, socket.SOCK_STREAM)
            inner.settimeout(5)
            inner.connect(self.target)
        except OSError:
            client.close()
            return
        exchange: list[Exchange] = []
        back = threading.Thread(target=self._pump, args=(inner, client, None), daemon=True)
        back.start()
        self._pump(client, inner, exchange)
        try:
            inner.shutdown(socket.SHUT_WR)   # the browser is done (or gave up)
        except OSError:
            pass
        back.join(130)
        if exchange and exchange[0] is not None:
            with self.lock:
                exchange[0].end = time.monotonic()
                self.stats.in_flight -= 1

    def _pump(self, src: socket.socket, dst: socket.socket, exchange: list | None) -> None:
        src.settimeout(120)     # an idle connection is dropped after two minutes
        try:
            while not self.stop.is_set():
                data = src.recv(65536)
                if not data:
                    break
                if exchange is not None and not exchange:
                    self._request_seen(data, exchange)
                dst.sendall(data)
        except OSError:
            pass
        if exchange is None:
            # The server's side ended: the answer is complete.
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _request_seen(self, data: bytes, exchange: list) -> None:
        line = data.split(b"\r\n", 1)[0].split(b" ")
        if len(line) < 2 or not line[1].startswith(self.watch):
            exchange.append(None)   # not watched; nothing more to look at
            return
        e = Exchange(line[1].decode("latin-1"), time.monotonic())
        exchange.append(e)
        with self.lock:
            self.stats.exchanges.append(e)
            self.stats.in_flight += 1
            self.stats.max_in_flight = max(self.stats.max_in_flight, self.stats.in_flight)

    def close(self) -> None:
        self.stop.set()
        self.srv.close()
