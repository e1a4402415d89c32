"""A minimal FastCGI client, to read the daemon's pages byte for byte.

It plays the web server's side of one responder request: BEGIN_REQUEST,
the parameters, an empty standard input, then collects STDOUT and STDERR
until END_REQUEST. The same record helpers serve the stand-in responder.
"""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass

VERSION = 1
BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
RESPONDER = 1
HEADER = struct.Struct(">BBHHBx")     # version, type, request id, content length, padding


class FastCgiError(RuntimeError):
    pass


def record(rtype: int, request_id: int, content: bytes = b"") -> bytes:
    pad = -len(content) % 8
    return HEADER.pack(VERSION, rtype, request_id, len(content), pad) + content + b"\x00" * pad


def _length(n: int) -> bytes:
    return bytes((n,)) if n < 128 else struct.pack(">I", n | 0x80000000)


def encode_params(params: dict[str, str | bytes]) -> bytes:
    out = b""
    for k, v in params.items():
        kb = k.encode()
        vb = v.encode() if isinstance(v, str) else bytes(v)
        out += _length(len(kb)) + _length(len(vb)) + kb + vb
    return out


def decode_params(data: bytes) -> dict[str, bytes]:
    out, off = {}, 0

    def length():
        nonlocal off
        if data[off] < 128:
            off += 1
            return data[off - 1]
        n = struct.unpack(">I", data[off:off + 4])[0] & 0x7FFFFFFF
        off += 4
        return n
    while off < len(data):
        kl = length()
        vl = length()
        out[data[off:off + kl].decode()] = data[off + kl:off + kl + vl]
        off += kl + vl
    return out


def read_record(sock: socket.socket, deadline: float) -> tuple[int, int, bytes]:
    head = _read_exact(sock, HEADER.size, deadline)
    version, rtype, rid, clen, pad = HEADER.unpack(head)
    if version != VERSION:
        raise FastCgiError(f"record version {version}")
    body = _read_exact(sock, clen + pad, deadline)
    return rtype, rid, body[:clen]


def _read_exact(sock: socket.socket, n: int, deadline: float) -> bytes:
    buf = b""
    while len(buf) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise FastCgiError(f"timed out with {len(buf)} of {n} bytes")
        sock.settimeout(left)
        try:
            chunk = sock.recv(n - len(buf))
        except socket.timeout:
            continue
        if not chunk:
            raise FastCgiError(f"connection closed with {len(buf)} of {n} bytes")
        buf += chunk
    return buf


@dataclass
class Response:
    stdout: bytes
    stderr: bytes
    app_status: int
    protocol_status: int
    seconds: float

    HEADER_BLOCK = b"Access-Control-Allow-Origin: *\r\n\r\n"

    @property
    def body(self) -> bytes:
        """What follows the header block (the whole output if it has none)."""
        head, sep, rest = self.stdout.partition(b"\r\n\r\n")
        return rest if sep else self.stdout


def request_params(uri: str) -> dict[str, str]:
    """Parameters as a web server sends them for GET `uri`."""
    path, _, query = uri.partition("?")
    return {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_SOFTWARE": "functional-tests",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "SERVER_NAME": "unit",
        "SERVER_ADDR": "127.0.0.1",
        "SERVER_PORT": "80",
        "REMOTE_ADDR": "127.0.0.1",
        "REMOTE_PORT": "40000",
        "REQUEST_METHOD": "GET",
        "REQUEST_URI": uri,
        "SCRIPT_NAME": path,
        "QUERY_STRING": query,
        "DOCUMENT_URI": path,
    }


def fetch(sock: socket.socket, params: dict[str, str | bytes], *, request_id: int = 1,
          timeout: float = 10.0) -> Response:
    """One request over a connected socket; the socket is closed afterwards."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        payload = encode_params(params)
        msg = record(BEGIN_REQUEST, request_id, struct.pack(">HB5x", RESPONDER, 0))
        for i in range(0, len(payload), 65535):
            msg += record(PARAMS, request_id, payload[i:i + 65535])
        msg += record(PARAMS, request_id) + record(STDIN, request_id)
        sock.settimeout(timeout)
        sock.sendall(msg)
        out, err = b"", b""
        while True:
            rtype, rid, body = read_record(sock, deadline)
            if rid != request_id:
                raise FastCgiError(f"record for request {rid}, expected {request_id}")
            if rtype == STDOUT:
                out += body
            elif rtype == STDERR:
                err += body
            elif rtype == END_REQUEST:
                app, proto = struct.unpack(">IB3x", body)
                return Response(out, err, app, proto, time.monotonic() - start)
            else:
                raise FastCgiError(f"unexpected record type {rtype}")
    finally:
        sock.close()
