"""The serial line as the daemon leaves it: raw at 115200 baud 8N1, whatever
its last user left set, so that frames carry every byte value both ways."""

import logging
import termios

from framework import clink, lan_units
from framework.clink import PacketClass, Status
from framework.harness import wait_until
from framework.hostsim import Reply
from framework.lan_units import row_of

log = logging.getLogger(__name__)

# Not a class the host simulator reads into a call: it answers what the
# test scripts, and the frame's bytes are the test's own.
OPAQUE_CLASS = 0x42


def leave_cooked(u) -> None:
    """The port as a console or a careless script leaves it: input stripped
    to 7 bits and translated, output translated, echo and line editing on,
    7 data bits with parity at 9600 baud."""
    iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(u.unit.slave)
    iflag |= termios.ISTRIP | termios.ICRNL | termios.IGNCR | termios.INLCR | termios.PARMRK | termios.IXON
    oflag |= termios.OPOST | termios.ONLCR | termios.OCRNL
    lflag |= termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
    cflag = (cflag & ~termios.CSIZE) | termios.CS7 | termios.PARENB
    termios.tcsetattr(u.unit.slave, termios.TCSANOW,
                      [iflag, oflag, cflag, lflag, termios.B9600, termios.B9600, cc])


def test_port_left_cooked_carries_every_byte_value(testbed):
    units = []
    for name in ("Alpha", "Bravo"):
        u = testbed.add_unit()
        leave_cooked(u)
        u.start()
        answer = u.host.unit_name(name)
        assert answer is not None and answer.status == Status.OK, u.host.transcript()
        units.append(u)
    a, b = units
    for observer, other, name in ((a, b, "Bravo"), (b, a, "Alpha")):
        assert wait_until(lambda: lan_units.knows(observer, other, name), 10), observer.host.transcript()

    for u in units:
        iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(u.unit.slave)
        assert (iflag, oflag, lflag) == (termios.IGNPAR, 0, 0), f"{u.name}: {iflag:#o} {oflag:#o} {lflag:#o}"
        wanted = termios.CS8 | termios.CREAD | termios.CLOCAL
        mask = termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CREAD | termios.CLOCAL
        assert cflag & mask == wanted, f"{u.name}: control flags {cflag:#o}"
        assert (ispeed, ospeed) == (termios.B115200, termios.B115200)

    # a's host to a (a's input), a to b, b to b's host (b's output); b's
    # host answers with the same bytes back the other way.
    b_row, a_row = row_of(a, b), row_of(b, a)
    for half in (bytes(range(0, 128)), bytes(range(128, 256))):
        log.info(f"bytes {half[0]:#04x} to {half[-1]:#04x} from {a.name}'s host to {b.name}'s and back")
        b.host.on(lambda r: r.packet.src == a_row and r.packet.cls == OPAQUE_CLASS,
                  Reply(Status.OK, (half,)), times=1)
        mark = b.host.now()
        before = len(a.host.peer_replies)
        request = clink.build_raw_frame(b_row, 0, 0x11, OPAQUE_CLASS, half)
        a.host.request(request)
        got = b.host.wait_for(lambda r: r.packet.src == a_row and r.packet.cls == OPAQUE_CLASS,
                              timeout=3, after=mark)
        assert got is not None, b.host.transcript()
        assert got.raw[5:-2] == request[5:-2], f"at {b.name}'s host: {clink.hexdump(got.raw)}"
        reply = lan_units.wait_reply_from(a, b_row, before, timeout=3)
        assert reply is not None, a.host.transcript()
        assert reply.raw[5:-2] == bytes((PacketClass.REPLY, Status.OK)) + half, \
            f"at {a.name}'s host: {clink.hexdump(reply.raw)}"
