"""The web server in front of a unit's daemon: lighttpd inside the unit,
passing every path under /brambleworks/ over FastCGI to 127.0.0.1:7000 and
serving the control panel (panel/ of the checkout) as its document root.
With the login on, the panel and the endpoints alike are behind the digest
login of the unit's account, and a refused login gets the panel's own page.

Pages are fetched two ways: with curl through lighttpd, as a browser would,
and with the framework's own FastCGI client straight from the daemon's
socket, for byte-exact checks of the page and its header block. Either way,
every page the daemon answers is held against its endpoint's published JSON
Schema (page_schemas), so every scenario checks the schemas as it goes.
"""

from __future__ import annotations

import hashlib
import socket
import subprocess
from dataclasses import dataclass

from . import fastcgi
from . import page_schemas
from .sandbox import PYTHON, FRAMEWORK_DIR, REPO, Process, Unit

LIGHTTPD = "/usr/sbin/lighttpd"
FASTCGI_PORT = 7000
PREFIX = "/brambleworks/"
# The realm of the web user file the daemon writes for the unit's account.
REALM = "kex480"
PANEL_DIR = REPO / "panel"
MIME_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".json": "application/json",
    ".png": "image/png",
    ".svg": "image/svg+xml",
}


def password_pair(user: str, password: str, samba_hash: str = "0123456789ABCDEF0123456789ABCDEF") -> str:
    """The value of the host's password command: the web half (the digest
    user file's hash of user, realm and password), a separator, and a
    Samba half, which the simulated units do not use."""
    web_hash = hashlib.md5(f"{user}:{REALM}:{password}".encode()).hexdigest()
    return f"{web_hash}:{samba_hash}"


def give_account(host, user: str, password: str) -> bool:
    """The host gives its unit the network account (name, then password),
    as the recorder does at start; true when both were answered Ok."""
    answers = [host.network_info(7, user), host.network_info(8, password_pair(user, password))]
    return all(a is not None and a.status == 0 for a in answers)


@dataclass
class HttpResponse:
    status: int
    headers: dict[str, str]
    body: bytes
    raw_headers: str


class WebServer:
    def __init__(self, unit: Unit, port: int = 80, *, auth: bool = False,
                 fastcgi_port: int = FASTCGI_PORT, docroot=PANEL_DIR):
        self.unit, self.port, self.auth = unit, port, auth
        self.fastcgi_port = fastcgi_port
        self.proc: Process | None = None
        self.docroot = docroot
        self.config = unit.root / "lighttpd.conf"
        self.config.write_text(self._config_text())

    def _config_text(self) -> str:
        modules = ['"mod_fastcgi"']
        auth = ""
        if self.auth:
            # Digest login against the user file the daemon writes in /tmp.
            modules = ['"mod_auth"', '"mod_authn_file"'] + modules
            auth = f"""
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "/tmp/lighttpd.user"
auth.require = ( "/" => ( "method" => "digest", "realm" => "{REALM}", "require" => "valid-user" ) )
"""
        root = self.unit.root
        mime = ", ".join(f'"{ext}" => "{kind}"' for ext, kind in MIME_TYPES.items())
        # No keep-alive: every request is a connection of its own, which the
        # tests' relay counts while it is open.
        return f"""# lighttpd for a simulated unit; every path it writes stays inside the unit's folders.
server.modules = ( {", ".join(modules)} )
server.document-root = "{self.docroot}"
server.errorfile-prefix = "{self.docroot}/status-"
server.bind = "0.0.0.0"
server.port = {self.port}
server.errorlog = "{root}/lighttpd.error.log"
server.pid-file = "{root}/lighttpd.pid"
server.max-keep-alive-requests = 0
index-file.names = ( "index.html" )
mimetype.assign = ( {mime} )
fastcgi.server = ( "{PREFIX}" => ((
    "host" => "127.0.0.1",
    "port" => {self.fastcgi_port},
    "check-local" => "disable",
    "max-procs" => 1,
    "disable-time" => 1
)) )
{auth}"""

    def start(self, timeout: float = 10) -> "WebServer":
        self.proc = self.unit.spawn("lighttpd", [LIGHTTPD, "-D", "-f", str(self.config)])
        if not self.unit.wait_listening(self.port, "tcp", timeout):
            err = (self.unit.root / "lighttpd.error.log")
            detail = err.read_text() if err.exists() else ""
            raise RuntimeError(f"lighttpd is not listening on {self.port}: "
                               f"{self.proc.stderr().decode(errors='replace')} {detail}")
        return self

    def stop(self) -> None:
        if self.proc:
            self.proc.kill()

    def url(self, path: str, from_lan: bool = False) -> str:
        host = self.unit.address if from_lan else "127.0.0.1"
        return f"http://{host}:{self.port}{path}"

    def curl(self, path: str, *, from_lan: bool = False, user: str | None = None,
             timeout: float = 15) -> HttpResponse:
        """GET a path through lighttpd with curl, from inside the unit or
        from the LAN namespace (the way another machine would)."""
        argv = ["curl", "-sS", "-i", "--max-time", str(int(timeout)), "-g"]
        if user:
            argv += ["--digest", "-u", user]
        argv.append(self.url(path, from_lan))
        runner = self.unit.lan.run if from_lan else self.unit.run
        r = runner(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 5)
        if r.returncode != 0:
            raise RuntimeError(f"curl {path}: {r.stderr.decode(errors='replace')}")
        got = parse_http(r.stdout)
        # Pages of the daemon itself (not of a stand-in on another port) are
        # held against their published schemas.
        if got.status == 200 and self.fastcgi_port == FASTCGI_PORT and self.unit.daemon is not None:
            page_schemas.check_body(path, got.body)
        return got


def parse_http(data: bytes) -> HttpResponse:
    # With digest login curl prints the 401 first; the last response counts.
    while True:
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        if status == 401 and body.startswith(b"HTTP/"):
            data = body
            continue
        headers = {}
        for ln in lines[1:]:
            k, _, v = ln.partition(":")
            headers[k.strip().lower()] = v.strip()
        return HttpResponse(status, headers, body, head.decode("latin-1"))


def fastcgi_get(unit: Unit, uri: str, *, port: int = FASTCGI_PORT, timeout: float = 10.0,
                params: dict | None = None) -> fastcgi.Response:
    """One FastCGI request straight to 127.0.0.1:port inside the unit."""
    sock = unit.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(("127.0.0.1", port))
    except OSError:
        sock.close()
        raise
    p = fastcgi.request_params(uri)
    if params:
        p.update(params)
    r = fastcgi.fetch(sock, p, timeout=timeout)
    if port == FASTCGI_PORT and unit.daemon is not None and r.app_status == 0:
        seen = p.get("REQUEST_URI", "")
        page_schemas.check_page(seen if isinstance(seen, str) else seen.decode("latin-1"), r.stdout)
    return r


def start_standin(unit: Unit, port: int = FASTCGI_PORT) -> Process:
    """The stand-in responder in place of the daemon's web front end."""
    proc = unit.spawn("fcgi-standin", [PYTHON, str(FRAMEWORK_DIR / "fcgi_standin.py"), str(port)])
    if not unit.wait_listening(port, "tcp", 10):
        raise RuntimeError(f"stand-in not listening: {proc.stderr().decode(errors='replace')}")
    return proc
