"""The host simulator: the recorder's end of a unit's serial line.

It reads every frame the daemon writes, tests its check bytes, records it
with a time stamp and answers it the way the recorder application would
(recorder.py). Tests script it per case: stay silent, answer late, answer
with a failure status, answer with other bytes, send the host's own commands
(NetworkInfo, UnitName) and requests addressed to other units, and collect
the replies that come back.

Threads: one reads the line, one sends what is due (delayed answers, WebData
streams). Everything a test reads is guarded by one condition variable.
"""

from __future__ import annotations

import heapq
import itertools
import os
import select
import threading
import time
from dataclasses import dataclass
from typing import Callable

from . import clink
from .clink import PacketClass, Status
from .recorder import Answer, Recorder


@dataclass
class Record:
    """One frame (or run of stray bytes) that crossed the line."""
    t: float                 # seconds since the simulator started
    direction: str           # "rx": from the unit; "tx": to the unit
    raw: bytes
    packet: clink.Packet | None = None
    call: clink.MethodCall | None = None
    check_ok: bool | None = None
    note: str = ""

    def text(self) -> str:
        what = self.note or (self.packet.describe() if self.packet else "")
        flag = "" if self.check_ok in (None, True) else " BAD CHECK"
        return f"{self.t:9.3f} {self.direction} {clink.hexdump(self.raw)}{flag}\n          {what}"


# ---------------------------------------------------------------- scripting

@dataclass
class Reply:
    """Answer with this status and these typed fields instead of the recorder.
    The data of an asynchronous request follows as `web_data` items, spread
    over as few WebData packets as fit, or as `web_data_packets`, one
    (flag, items) pair per packet exactly as given."""
    status: int = Status.OK
    fields: tuple = ()
    delay: float = 0.0
    web_data: list | None = None
    web_data_packets: list | None = None


@dataclass
class Silent:
    """Do not answer."""


@dataclass
class Late:
    """Give the recorder's own answer, `delay` seconds late."""
    delay: float


@dataclass
class Raw:
    """Send these bytes instead of an answer (a broken frame, line noise)."""
    data: bytes
    delay: float = 0.0


@dataclass
class Rule:
    match: Callable[[Record], bool]
    action: object           # Reply, Silent, Late, Raw or fn(sim, record) -> action or None
    times: int | None = None
    used: int = 0


def calls(obj: str | None = None, signature: str | None = None) -> Callable[[Record], bool]:
    """Match method calls by object and signature (either may be left open)."""
    def m(r: Record) -> bool:
        return (r.call is not None and (obj is None or r.call.obj == obj)
                and (signature is None or r.call.signature == signature))
    return m


def of_class(cls: int, src: int | None = None) -> Callable[[Record], bool]:
    def m(r: Record) -> bool:
        return r.packet is not None and r.packet.cls == cls and (src is None or r.packet.src == src)
    return m


class _Waiter:
    def __init__(self, what: str):
        self.what = what
        self.event = threading.Event()
        self.packet: clink.Packet | None = None


# ---------------------------------------------------------------- the simulator

class HostSim:
    def __init__(self, fd: int, recorder: Recorder | None = None, *,
                 log_path: str | os.PathLike | None = None,
                 on_record: Callable[[Record], None] | None = None):
        self.fd = fd
        self.recorder = recorder or Recorder()
        self.log_path = log_path
        self.on_record = on_record
        self.records: list[Record] = []
        self.errors: list[str] = []            # what the unit sent that is not a good frame
        self.notes: list[str] = []             # what went unanswered on the host's side
        self.rules: list[Rule] = []
        self.silent = False                    # answer nothing at all
        self.reply_delay = 0.0                 # every answer this late
        self.reply_to_own_calls = True         # answer the daemon's own calls (source 0) too
        self.web_data_per_packet: int | None = None
        self.web_data_reply_timeout = 2.0
        self.peer_replies: list[clink.Packet] = []
        self.unmatched_replies: list[clink.Packet] = []
        self._cond = threading.Condition()
        self._waiters: list[_Waiter] = []      # host commands awaiting the unit's reply, in order
        self._write_lock = threading.Lock()
        self._due: list = []
        self._seq = itertools.count()
        self._stop = threading.Event()
        self._reader = clink.FrameReader()
        self._t0 = time.monotonic()
        self._log = open(log_path, "a", buffering=1) if log_path else None
        self._threads: list[threading.Thread] = []

    # -- life --------------------------------------------------------------

    def start(self) -> "HostSim":
        for name, fn in (("hostsim-read", self._read_loop), ("hostsim-send", self._send_loop)):
            t = threading.Thread(target=fn, name=name, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self) -> None:
        self._stop.set()
        with self._cond:
            self._cond.notify_all()
        for t in self._threads:
            t.join(5)
        self._threads.clear()
        # What had already arrived when the reader stopped is read too.
        for _ in range(64):
            try:
                if not select.select([self.fd], [], [], 0)[0]:
                    break
                data = os.read(self.fd, 4096)
            except OSError:
                break
            if not data:
                break
            self._take(data)
        if self._reader.pending():
            self._error(f"unfinished frame at the end: {clink.hexdump(self._reader.pending())}")
        if self._log:
            self._log.close()
            self._log = None

    def now(self) -> float:
        return time.monotonic() - self._t0

    # -- scripting ---------------------------------------------------------

    def on(self, match: Callable[[Record], bool], action, times: int | None = None) -> Rule:
        """Answer what `match` selects with `action` (the first `times` only,
        or always). Newer rules win over older ones."""
        rule = Rule(match, action, times)
        with self._cond:
            self.rules.insert(0, rule)
        return rule

    def clear_rules(self) -> None:
        with self._cond:
            self.rules.clear()

    # -- sending -----------------------------------------------------------

    def send(self, data: bytes, delay: float = 0.0, note: str = "") -> None:
        """Write bytes to the unit now or `delay` seconds from now."""
        if delay > 0:
            self._schedule(delay, lambda: self._write(data, note))
        else:
            self._write(data, note)

    def send_garbage(self, data: bytes) -> None:
        self._write(data, "garbage")

    def command(self, frame: bytes, timeout: float = 3.0) -> clink.Packet | None:
        """Send one of the host's own commands (destination 0) and wait for
        the unit's reply to it. Replies carry no number; they are matched to
        the commands in the order sent."""
        w = self._expect(f"reply to {clink.decode_frame(frame).describe()}")
        self._write(frame)
        if not w.event.wait(timeout):
            with self._cond:
                if w in self._waiters:
                    self._waiters.remove(w)
            return None
        return w.packet

    def network_info(self, sub: int, value: bytes | str = b"", timeout: float = 3.0):
        return self.command(clink.network_info(sub, value), timeout)

    def unit_name(self, name: str | bytes, timeout: float = 3.0):
        return self.command(clink.unit_name(name), timeout)

    def request(self, frame: bytes) -> None:
        """Send a request that names another unit in its destination id; its
        answer arrives as a reply whose source id is that unit."""
        self._write(frame)

    def wait_peer_reply(self, src: int | None = None, timeout: float = 5.0,
                        after: int = 0) -> clink.Packet | None:
        """The first reply from unit `src` among those that came after the
        first `after` ones."""
        def find():
            for p in self.peer_replies[after:]:
                if src is None or p.src == src:
                    return p
            return None
        return self._wait(find, timeout)

    # -- observing ---------------------------------------------------------

    def received(self) -> list[Record]:
        with self._cond:
            return [r for r in self.records if r.direction == "rx" and r.packet is not None]

    def sent(self) -> list[Record]:
        with self._cond:
            return [r for r in self.records if r.direction == "tx"]

    def calls(self, obj: str | None = None, signature: str | None = None) -> list[Record]:
        m = calls(obj, signature)
        return [r for r in self.received() if m(r)]

    def wait_for(self, match: Callable[[Record], bool], timeout: float = 5.0,
                 after: float = -1.0) -> Record | None:
        """The first received frame that `match` selects (and that came after
        time `after`), waiting up to `timeout` seconds for it."""
        def find():
            for r in self.records:
                if r.direction == "rx" and r.t > after and r.packet is not None and match(r):
                    return r
            return None
        return self._wait(find, timeout)

    def wait_call(self, obj: str, signature: str, timeout: float = 5.0,
                  after: float = -1.0) -> Record | None:
        return self.wait_for(calls(obj, signature), timeout, after)

    def transcript(self) -> str:
        with self._cond:
            return "\n".join(r.text() for r in self.records)

    # -- inside --------------------------------------------------------------

    def _wait(self, find, timeout: float):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hit = find()
                left = deadline - time.monotonic()
                if hit is not None or left <= 0 or self._stop.is_set():
                    return hit
                self._cond.wait(min(left, 0.5))

    def _expect(self, what: str) -> _Waiter:
        w = _Waiter(what)
        with self._cond:
            self._waiters.append(w)
        return w

    def _error(self, text: str) -> None:
        with self._cond:
            self.errors.append(text)
        if self._log:
            self._log.write(f"{self.now():9.3f} ERROR {text}\n")

    def _add(self, rec: Record) -> None:
        with self._cond:
            self.records.append(rec)
            self._cond.notify_all()
        if self._log:
            self._log.write(rec.text() + "\n")
        if self.on_record:
            try:
                self.on_record(rec)
            except Exception:
                pass

    def _write(self, data: bytes, note: str = "") -> None:
        rec = Record(self.now(), "tx", bytes(data), note=note)
        if not note:
            try:
                rec.packet = clink.decode_frame(data)
            except clink.ProtocolError as e:
                rec.note = f"raw bytes ({e})"
        with self._write_lock:
            # Recorded before it goes (and in the order of going): the unit
            # may answer, and a test read that answer, before this thread
            # would get back to recording what it sent.
            self._add(rec)
            view = memoryview(data)
            deadline = time.monotonic() + 2.0
            while view and time.monotonic() < deadline:
                _, w, _ = select.select([], [self.fd], [], 0.1)
                if not w:
                    continue
                try:
                    n = os.write(self.fd, view)
                except BlockingIOError:
                    continue
                except OSError as e:
                    self._error(f"write to the unit failed: {e}")
                    break
                view = view[n:]
            if view:
                self._error(f"{len(view)} bytes not written: line blocked")

    def _schedule(self, delay: float, fn) -> None:
        with self._cond:
            heapq.heappush(self._due, (time.monotonic() + delay, next(self._seq), fn))
            self._cond.notify_all()

    def _send_loop(self) -> None:
        while not self._stop.is_set():
            with self._cond:
                now = time.monotonic()
                if not self._due or self._due[0][0] > now:
                    wait = self._due[0][0] - now if self._due else 0.5
                    self._cond.wait(min(wait, 0.5))
                    continue
                _, _, fn = heapq.heappop(self._due)
            try:
                fn()
            except Exception as e:   # a broken script step must not stop the line
                self._error(f"scheduled send failed: {e!r}")

    def _read_loop(self) -> None:
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([self.fd], [], [], 0.1)
                if not r:
                    continue
                data = os.read(self.fd, 4096)
            except OSError:
                # No slave open at the moment (EIO); the test holds one, so
                # this is brief. Bounded by the stop flag like every loop here.
                time.sleep(0.05)
                continue
            if not data:
                time.sleep(0.05)
                continue
            self._take(data)

    def _take(self, data: bytes) -> None:
        for kind, chunk in self._reader.feed(data):
            if kind == "garbage":
                self._error(f"stray bytes from the unit: {clink.hexdump(chunk)}")
                self._add(Record(self.now(), "rx", chunk, note="stray bytes"))
            else:
                self._frame(chunk)

    def _frame(self, raw: bytes) -> None:
        rec = Record(self.now(), "rx", raw, check_ok=clink.check_ok(raw))
        if not rec.check_ok:
            self._error(f"bad check bytes: {clink.hexdump(raw)}")
        try:
            rec.packet = clink.decode_frame(raw)
            if rec.packet.cls == PacketClass.METHOD_CALL:
                rec.call = clink.parse_method_call(rec.packet, check_signature=False)
        except clink.ProtocolError as e:
            self._error(f"malformed frame ({e}): {clink.hexdump(raw)}")
            rec.note = f"malformed: {e}"
        self._add(rec)
        if rec.packet is None or rec.note:
            return
        pkt = rec.packet
        if pkt.cls == PacketClass.REPLY:
            self._reply_from_unit(pkt)
            return
        self._answer(rec)

    def _reply_from_unit(self, pkt: clink.Packet) -> None:
        with self._cond:
            if pkt.src >= 2:
                self.peer_replies.append(pkt)
            elif self._waiters:
                w = self._waiters.pop(0)
                w.packet = pkt
                w.event.set()
            else:
                self.unmatched_replies.append(pkt)
            self._cond.notify_all()

    def _answer(self, rec: Record) -> None:
        pkt = rec.packet
        if pkt.src == 0 and not self.reply_to_own_calls:
            return
        action = None
        with self._cond:
            for rule in self.rules:
                if (rule.times is None or rule.used < rule.times) and rule.match(rec):
                    rule.used += 1
                    action = rule.action
                    break
        if callable(action) and not isinstance(action, type):
            action = action(self, rec)
        if isinstance(action, Silent) or (action is None and self.silent):
            return
        delay = self.reply_delay
        if isinstance(action, Raw):
            self.send(action.data, action.delay + delay, note="scripted bytes")
            return
        packets = None
        if isinstance(action, Reply):
            answer = Answer(action.status, list(action.fields), action.web_data)
            delay += action.delay
            if action.web_data_packets is not None:
                packets = [clink.web_data(flag, items) for flag, items in action.web_data_packets]
        else:
            if isinstance(action, Late):
                delay += action.delay
            answer = self._recorder_answer(pkt, rec.call)
        frame = clink.reply(pkt.src, answer.status, answer.fields, tag=pkt.tag)
        if packets is None and answer.web_data is not None:
            packets = clink.web_data_packets(answer.web_data, self.web_data_per_packet)
        if packets is not None and answer.status == Status.OK:
            self._schedule(delay, lambda: self._reply_then_stream(frame, packets))
        else:
            self.send(frame, delay)

    def _recorder_answer(self, pkt: clink.Packet, call) -> Answer:
        try:
            if call is not None:
                problem = clink.signature_mismatch(call)
                if problem:
                    # Not the recorder's method as it is declared: refused,
                    # as the application would refuse it.
                    with self._cond:
                        self.notes.append(f"refused call: {problem}")
                    return Answer(Status.INVALID_PARAMETERS)
                return self.recorder.call(call)
            if pkt.cls == PacketClass.SETTING_QUERY:
                return self.recorder.setting_query(clink.parse_setting_query(pkt))
            if pkt.cls == PacketClass.SETTING_CHANGE:
                return self.recorder.setting_change(clink.parse_setting_change(pkt))
        except clink.ProtocolError as e:
            self._error(f"malformed request ({e}): {clink.hexdump(pkt.raw)}")
            return Answer(Status.INVALID_PARAMETERS)
        return Answer(Status.NOT_SUPPORTED)

    def _reply_then_stream(self, frame: bytes, packets: list[bytes]) -> None:
        self._write(frame)
        t = threading.Thread(target=self._stream, args=(packets,), name="hostsim-webdata", daemon=True)
        t.start()

    def _stream(self, packets: list[bytes]) -> None:
        """The data of an asynchronous request: WebData packets, each sent
        once the unit has answered the one before."""
        for frame in packets:
            if self._stop.is_set():
                return
            got = self.command(frame, self.web_data_reply_timeout)
            if got is None:
                with self._cond:
                    self.notes.append("no reply to a WebData packet; stream abandoned")
                return
            if got.cls != PacketClass.REPLY or got.status != Status.OK:
                return  # the unit refused it; the request there has ended
