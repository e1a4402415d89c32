"""What every benchmark here shares: progress lines, the median, how a
figure is printed, what /proc says of a process's memory, and the table the
figures go into. system_bench.py and real_wire_bench.py both use it, so
neither has to import the other for it."""

from __future__ import annotations

import os
import statistics
import time


def say(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def median(values):
    return statistics.median(values)


# ---------------------------------------------------------------- what /proc says

def status_kb(pid: int, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def descriptors(pid: int) -> int:
    """Descriptors the process holds, every thread's together."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_connections(pid: int) -> int:
    """Established TCP connections whose sockets the process holds, in its
    own network namespace (libzmq's thread holds them for the process)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue   # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    established = 0
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    established += fields[3] == "01" and fields[9] in inodes
        except FileNotFoundError:
            pass
    return established


def memory(pid: int) -> dict[str, int]:
    """Peak and current resident set, and the current part of it that is the
    process's own (heap, stacks, written data) rather than mapped files."""
    return {"hwm": status_kb(pid, "VmHWM"), "rss": status_kb(pid, "VmRSS"), "anon": status_kb(pid, "RssAnon")}


# ---------------------------------------------------------------- the table

class Table:
    def __init__(self):
        self.rows: list[tuple[str, ...]] = []
        self.goals: list[tuple[str, bool, str]] = []

    def section(self, title: str) -> None:
        self.rows.append((f"**{title}**", "", "", "", ""))

    def row(self, what: str, ours: str, base: str = "", ratio: str = "", goal: str = "") -> None:
        self.rows.append((what, ours, base, ratio, goal))

    def goal(self, name: str, met: bool, detail: str) -> str:
        self.goals.append((name, met, detail))
        return ("met: " if met else "MISSED: ") + detail

    def markdown(self) -> str:
        head = ("Figure", "Forwarder", "Baseline", "Ratio", "Goal")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)


def ms(x: float) -> str:
    return f"{x * 1000:.3f} ms"


def us(x: float) -> str:
    return f"{x * 1e6:.0f} µs"


def pct(x: float) -> str:
    return f"{x * 100:.3f} %"


def mb(kb: int) -> str:
    return f"{kb / 1024:.2f} MB"


def mb_diff(kb: int) -> str:
    return f"{kb / 1024:+.2f} MB"
