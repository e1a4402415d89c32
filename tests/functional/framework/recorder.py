"""A plausible recorder application, as the host simulator plays it.

It keeps the state the unit's web pages and the daemon ask about: a running
timecode, the transport, the current file, an event queue, settings with link
flags and indexed elements, a take list walked through handles, file details
and tracks, stored lists, the mirror of the daemon's device table, the
network settings and the cable state the daemon reports.

Every answer is an Answer: a status, the typed fields of the reply and, for
the asynchronous requests, the items that follow in WebData packets.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field

from . import clink
from .clink import Status, TypeCode

# Event codes of getEvents().
EV_MAX_EXCEEDED = 1
EV_TRANSPORT = 2
EV_SETTING = 3
EV_ALL_SETTING = 4
EV_FILE_NAME = 5
EV_TEXT = 6
EV_DEV_TABLE = 7
EV_TIMECODE = 8
EV_DEVICE_NAME = 9

# TakeAccess values of takeListEntry().
ACCESS_CURRENT, ACCESS_FIRST, ACCESS_NEXT, ACCESS_NEXT_SIBLING, ACCESS_CHILD = range(5)


@dataclass
class Answer:
    status: int = Status.OK
    fields: list[bytes] = field(default_factory=list)
    web_data: list[str] | None = None   # items sent in WebData packets after the reply


def ok(*fields: bytes) -> Answer:
    return Answer(Status.OK, list(fields))


def fail(status: int) -> Answer:
    return Answer(status)


@dataclass
class Setting:
    values: list[str]
    linked: int = 0


@dataclass
class Node:
    """A take-list entry: a folder or a take."""
    name: str
    folder: bool = False
    children: list["Node"] = field(default_factory=list)
    parent: "Node | None" = None
    details: dict[str, str] = field(default_factory=dict)
    tracks: list[str] = field(default_factory=list)

    def entry(self) -> list[str]:
        if self.folder:
            return [self.name, "Folder", str(len(self.children))]
        return [self.name, "Take", self.details.get("Duration", ""), self.details.get("Date", "")]


@dataclass
class DeviceRow:
    name: str
    index: int
    host_name: str
    ip: int
    mac: int

    @property
    def ip_text(self) -> str:
        return ".".join(str((self.ip >> s) & 0xFF) for s in (24, 16, 8, 0))

    @property
    def mac_text(self) -> str:
        return ":".join(f"{(self.mac >> s) & 0xFF:02x}" for s in (40, 32, 24, 16, 8, 0))


@dataclass
class NetConfig:
    ip: str
    mask: str
    gateway: str
    dhcp: bool


def _take(name: str, number: int, tracks: int, duration: str) -> Node:
    return Node(name, details={
        "Name": name, "Duration": duration, "SampleRate": "48000", "BitDepth": "24",
        "Tracks": str(tracks), "Date": f"2024-03-0{number % 9 + 1} 10:{number:02d}",
        "StartTimecode": "01:00:00:00", "Scene": "1", "Take": str(number),
    }, tracks=[f"Track {i + 1}|{('Boom', 'Lav 1', 'Lav 2', 'Mix L', 'Mix R', 'Plant')[i % 6]}"
               for i in range(tracks)])


class Recorder:
    TRANSPORT_TEXT = {0: "Stop", 1: "Play", 2: "Record", 3: "FastForward", 4: "FastReverse"}

    def __init__(self, frame_rate: int = 25, clock=time.monotonic, max_events: int = 64):
        self.lock = threading.RLock()
        self.clock = clock
        self.frame_rate = frame_rate
        self.max_events = max_events
        # Timecode in frames, moved on lazily by the transport speed.
        self._frames = 3600 * frame_rate       # 01:00:00:00
        self._since = clock()
        self.speed = 0                          # frames of timecode per frame of time
        self.transport = 0
        self.events: list[tuple[int, str]] = []
        self.events_overflowed = False
        self.settings: dict[str, Setting] = {
            "SampleRate": Setting(["48000"]),
            "BitDepth": Setting(["24"]),
            "FrameRate": Setting([str(frame_rate)]),
            "TimecodeMode": Setting(["Free Run"]),
            "TakeName": Setting(["Take"]),
            "PreRoll": Setting(["2"]),
            "InputGain": Setting(["0"] * 8),
            "InputDelay": Setting(["0"] * 8),
        }
        self.root = Node("/HDD", folder=True)
        self._take_count = 0
        for folder, takes in (("Day 1", 2), ("Day 2", 1)):
            f = self._add(self.root, Node(folder, folder=True))
            for _ in range(takes):
                self._new_take(f, "00:01:23:10")
        self._new_take(self.root, "00:00:42:00")
        self.current_file = self.files()[0].name
        self.handles: dict[int, Node | None] = {}
        self._next_handle = 0x100
        self.stored_lists: dict[str, list[str]] = {
            "Recent": [n.name for n in self.files()],
            "Favourites": ["Take001.wav"],
            "Markers": ["01:00:10:00", "01:00:20:12"],
        }
        self._list_in_progress: dict[str, list[str]] = {}
        self.devices: dict[int, DeviceRow] = {}
        self.device_history: list[tuple[str, DeviceRow]] = []
        self.net_config: NetConfig | None = None
        self.net_history: list[NetConfig] = []
        self.cable: bool | None = None
        self.cable_history: list[bool] = []
        self.ready_signals = 0
        self.copies: list[tuple[str, int]] = []

        self.methods = {
            ("RemoteApi", "displayedTimecode()"): self.displayed_timecode,
            ("RemoteApi", "displayedFrameRate()"): self.displayed_frame_rate,
            ("RemoteApi", "transportStateString()"): self.transport_state_string,
            ("RemoteApi", "currentFileName()"): self.current_file_name,
            ("RemoteApi", "play()"): lambda: self.set_transport(1),
            ("RemoteApi", "stop()"): lambda: self.set_transport(0),
            ("RemoteApi", "record()"): lambda: self.set_transport(2),
            ("RemoteApi", "play(QString)"): self.play_file,
            ("RemoteApi", "fastForwardPlay(PlaybackSpeed)"): lambda s: self.set_transport(3, s),
            ("RemoteApi", "fastReversePlay(PlaybackSpeed)"): lambda s: self.set_transport(4, s),
            ("RemoteApi", "getEvents()"): self.get_events,
            ("RemoteApi", "takeListHandle(QString)"): self.take_list_handle,
            ("RemoteApi", "takeListEntry(int,TakeAccess)"): self.take_list_entry,
            ("RemoteApi", "takeListEntry(int,TakeAccess,QString)"): self.take_list_entry,
            ("RemoteApi", "getFileDetailsAsyncRequest(QString)"): self.file_details,
            ("RemoteApi", "getFileTracksAsyncRequest(int)"): self.file_tracks,
            ("RemoteApi", "getListFromNvList(QString)"): self.get_stored_list,
            ("RemoteApi", "setListOfNvList(QString,bool,bool,QStringList)"): self.set_stored_list,
            ("RemoteApi", "copyFile(QString,int)"): self.copy_file,
            ("NetworkManager", "totalDevices()"): self.total_devices,
            ("NetworkManager", "deviceInfo(int)"): self.device_info,
            ("NetworkManager", "signalLocalDeviceReady()"): self.local_device_ready,
            ("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)"): self.device_online,
            ("NetworkManager", "deviceOffline(QString,int)"): self.device_offline,
            ("NetworkManager", "rxCableConnectChanged(bool)"): self.cable_changed,
            ("Dezuro", "setNetConfig(QString,QString,QString,bool)"): self.set_net_config,
        }

    # -- dispatch ----------------------------------------------------------

    def call(self, call: clink.MethodCall) -> Answer:
        fn = self.methods.get((call.obj, call.signature))
        if fn is None:
            return fail(Status.NOT_SUPPORTED)
        with self.lock:
            return fn(*call.args)

    def setting_query(self, q: clink.SettingQuery) -> Answer:
        with self.lock:
            s = self.settings.get(q.name)
            if s is None:
                return fail(Status.INVALID_PARAMETERS)
            if q.index >= len(s.values):
                return fail(Status.OUT_OF_RANGE)
            return ok(clink.string(s.values[q.index]), clink.bool_field(bool(s.linked)))

    def setting_change(self, c: clink.SettingChange) -> Answer:
        with self.lock:
            name = c.name
            if name not in self.settings and c.link:
                name = name.split("/", 1)[0]    # the link form keeps any element suffix
            s = self.settings.get(name)
            if s is None:
                return fail(Status.INVALID_PARAMETERS)
            if c.link:
                s.linked = c.flag
            else:
                if c.index >= len(s.values):
                    return fail(Status.OUT_OF_RANGE)
                s.values[c.index] = c.value
            self.push_event(EV_SETTING, name)
            return ok()

    # -- events ------------------------------------------------------------

    def push_event(self, code: int, value: str = "") -> None:
        with self.lock:
            if len(self.events) >= self.max_events:
                self.events_overflowed = True
                return
            self.events.append((code, value))

    def get_events(self) -> Answer:
        # As many whole pairs as one reply holds: the list value may take 249
        # bytes, one of them the count.
        out: list[str] = []
        room = 248
        if self.events_overflowed:
            out += [str(EV_MAX_EXCEEDED), ""]
            room -= 3
            self.events_overflowed = False
        while self.events:
            code, value = self.events[0]
            size = len(str(code).encode()) + len(value.encode()) + 2
            if size > room or len(out) >= 254:
                break
            out += [str(code), value]
            room -= size
            self.events.pop(0)
        return ok(clink.strings(out))

    # -- transport and timecode --------------------------------------------

    def _advance(self) -> None:
        now = self.clock()
        self._frames += self.speed * (now - self._since) * self.frame_rate
        self._frames %= 24 * 3600 * self.frame_rate
        self._since = now

    def timecode(self) -> str:
        with self.lock:
            self._advance()
            f = int(self._frames)
            ff, s = f % self.frame_rate, f // self.frame_rate
            return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}:{ff:02d}"

    def displayed_timecode(self) -> Answer:
        return ok(clink.string(self.timecode()))

    def displayed_frame_rate(self) -> Answer:
        return ok(clink.string(str(self.frame_rate)))

    def transport_state_string(self) -> Answer:
        return ok(clink.string(self.TRANSPORT_TEXT[self.transport]))

    def current_file_name(self) -> Answer:
        return ok(clink.string(self.current_file))

    def set_transport(self, state: int, speed: int = 0) -> Answer:
        self._advance()
        if state == 2 and self.transport != 2:
            take = self._new_take(self.root, "00:00:00:00")
            self._set_file(take.name)
        self.transport = state
        self.speed = {0: 0, 1: 1, 2: 1, 3: 16 if speed else 2, 4: -16 if speed else -2}[state]
        self.push_event(EV_TRANSPORT, self.TRANSPORT_TEXT[state])
        return ok()

    def play_file(self, name: str) -> Answer:
        if self.find(name) is None:
            return fail(Status.INVALID_PARAMETERS)
        self._set_file(name)
        return self.set_transport(1)

    def _set_file(self, name: str) -> None:
        if name != self.current_file:
            self.current_file = name
            self.push_event(EV_FILE_NAME, name)

    # -- take list -----------------------------------------------------------

    def _add(self, parent: Node, node: Node) -> Node:
        node.parent = parent
        parent.children.append(node)
        return node

    def _new_take(self, parent: Node, duration: str) -> Node:
        self._take_count += 1
        n = self._take_count
        return self._add(parent, _take(f"Take{n:03d}.wav", n, 2 + n % 3, duration))

    def _walk(self, node: Node):
        for c in node.children:
            yield c
            yield from self._walk(c)

    def files(self) -> list[Node]:
        return [n for n in self._walk(self.root) if not n.folder]

    def find(self, name: str) -> Node | None:
        return next((n for n in self._walk(self.root) if n.name == name), None)

    def take_list_handle(self, path: str) -> Answer:
        if path != self.root.name and not path.startswith(self.root.name + "/"):
            return fail(Status.INVALID_PARAMETERS)
        h = self._next_handle
        self._next_handle += 1
        self.handles[h] = None
        return ok(clink.int_field(h))

    def take_list_entry(self, handle: int, access: int, text: str | None = None) -> Answer:
        if handle not in self.handles:
            return fail(Status.INVALID_PARAMETERS)
        cur = self.handles[handle]
        nxt: Node | None
        if access == ACCESS_CURRENT:
            nxt = self.find(text) if text else (cur or (self.root.children or [None])[0])
        elif access == ACCESS_FIRST:
            folder = self.find(text) if text else self.root
            nxt = folder.children[0] if folder is not None and folder.children else None
        elif access == ACCESS_NEXT:
            nxt = self._next_in_order(cur)
        elif access == ACCESS_NEXT_SIBLING:
            nxt = self._sibling(cur)
        elif access == ACCESS_CHILD:
            kids = cur.children if cur is not None else []
            nxt = next((k for k in kids if k.name == text), None) if text else (kids or [None])[0]
        else:
            return fail(Status.OUT_OF_RANGE)
        if nxt is None:
            return ok(clink.strings([]))    # the end of the list: an entry of no strings
        self.handles[handle] = nxt
        return ok(clink.strings(nxt.entry()))

    def _sibling(self, node: Node | None) -> Node | None:
        if node is None or node.parent is None:
            return None
        sibs = node.parent.children
        i = sibs.index(node)
        return sibs[i + 1] if i + 1 < len(sibs) else None

    def _next_in_order(self, node: Node | None) -> Node | None:
        if node is None:
            return self.root.children[0] if self.root.children else None
        if node.children:
            return node.children[0]
        while node is not None:
            s = self._sibling(node)
            if s is not None:
                return s
            node = node.parent
        return None

    # -- files and stored lists (data follows in WebData packets) ----------

    def file_details(self, name: str) -> Answer:
        node = self.find(name)
        if node is None or node.folder:
            return fail(Status.INVALID_PARAMETERS)
        return Answer(Status.OK, [], [f"{k}|{v}" for k, v in node.details.items()])

    def file_tracks(self, number: int) -> Answer:
        files = self.files()
        if not 1 <= number <= len(files):
            return fail(Status.OUT_OF_RANGE)
        return Answer(Status.OK, [], list(files[number - 1].tracks))

    def get_stored_list(self, name: str) -> Answer:
        return Answer(Status.OK, [], list(self.stored_lists.get(name, [])))

    def set_stored_list(self, name: str, first: int, last: int, items: list[str]) -> Answer:
        if first:
            self._list_in_progress[name] = []
        if name not in self._list_in_progress:
            return fail(Status.INVALID_PARAMETERS)   # a chunk without its first one
        self._list_in_progress[name] += items
        if last:
            self.stored_lists[name] = self._list_in_progress.pop(name)
        return ok()

    def copy_file(self, name: str, destination: int) -> Answer:
        if self.find(name) is None:
            return fail(Status.INVALID_PARAMETERS)
        self.copies.append((name, destination))
        self.push_event(EV_TEXT, f"Copying {name}")
        return ok()

    # -- the daemon's reports ------------------------------------------------

    def local_device_ready(self) -> Answer:
        self.ready_signals += 1
        return ok()

    def device_online(self, name: str, index: int, host_name: str, ip: int, mac: int) -> Answer:
        row = DeviceRow(name, index, host_name, ip, mac)
        self.devices[index] = row
        self.device_history.append(("online", row))
        self.push_event(EV_DEV_TABLE)
        return ok()

    def device_offline(self, name: str, index: int) -> Answer:
        row = self.devices.pop(index, None) or DeviceRow(name, index, "", 0, 0)
        self.device_history.append(("offline", row))
        self.push_event(EV_DEV_TABLE)
        return ok()

    def restart(self) -> None:
        """The application starts again: what the daemon told it before (the
        device table's mirror, the addresses, the cable state) is gone."""
        with self.lock:
            self.devices.clear()
            self.net_config = None
            self.cable = None

    def total_devices(self) -> Answer:
        return ok(clink.int_field(max(self.devices) + 1 if self.devices else 0))

    def device_info(self, index: int) -> Answer:
        row = self.devices.get(index)
        if row is None:
            return fail(Status.OUT_OF_RANGE)
        return ok(clink.strings([row.name, str(index), row.mac_text, row.ip_text,
                                 "online", "", row.host_name]))

    def set_net_config(self, ip: str, mask: str, gateway: str, dhcp: int) -> Answer:
        cfg = NetConfig(ip, mask, gateway, bool(dhcp))
        self.net_config = cfg
        self.net_history.append(cfg)
        return ok()

    def cable_changed(self, connected: int) -> Answer:
        self.cable = bool(connected)
        self.cable_history.append(self.cable)
        self.push_event(EV_TEXT, "Ethernet cable " + ("connected" if connected else "disconnected"))
        return ok()


__all__ = ["Answer", "Recorder", "Setting", "DeviceRow", "NetConfig", "TypeCode"]
