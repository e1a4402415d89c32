"""A tiny FastCGI responder that stands where the daemon's web front end
listens (127.0.0.1:7000), to check the web server set-up and the FastCGI
client on their own. Each page is the header block the daemon writes, then
"uri=" and the REQUEST_URI it was given.

Run inside a unit: python3 fcgi_standin.py [port]. It serves one request per
connection, one connection at a time, and ends when its parent dies (the
test starts it with PR_SET_PDEATHSIG) or after an hour at most.
"""

import socket
import struct
import sys
import time

from fastcgi import (BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, decode_params,
                     read_record, record)


def serve(conn: socket.socket) -> None:
    deadline = time.monotonic() + 10
    params, rid = b"", 1
    while True:
        rtype, rid, body = read_record(conn, deadline)
        if rtype == PARAMS:
            params += body
        elif rtype == STDIN and not body:
            break
        elif rtype not in (BEGIN_REQUEST, STDIN):
            return
    uri = decode_params(params).get("REQUEST_URI", b"")
    page = b"Access-Control-Allow-Origin: *\r\n\r\n" + b"uri=" + uri
    conn.sendall(record(STDOUT, rid, page) + record(STDOUT, rid)
                 + record(END_REQUEST, rid, struct.pack(">IB3x", 0, 0)))


def main() -> None:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 7000
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    srv.settimeout(1.0)
    end = time.monotonic() + 3600
    while time.monotonic() < end:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        with conn:
            try:
                serve(conn)
            except Exception as e:
                print(f"stand-in: {e!r}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
