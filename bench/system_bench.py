#!/usr/bin/python3
"""The whole system measured side by side with its baselines, in one run.

scripts/bench builds the daemon and the baselines (Release) and runs this.
Every figure comes from simulated units (Linux namespaces, a pseudo-terminal
with the host simulator as the serial line, lighttpd in front) and from
/proc. A figure and its baseline are taken in the same run, interleaved in
blocks, so the load of the machine hits both alike; each is the median over
several runs, and each ratio is the median of the ratios of those runs.

  web      sequential /brambleworks/tmcode pages straight over FastCGI, then
           through lighttpd with keep-alive clients, beside bench/web_baseline
           (the simplest responder that does the same serial round trip)
  peer     host A -> unit B's host -> host A through two daemons, beside a bare
           ZeroMQ REQ/REP round trip with the four pseudo-terminal hops done
           directly, and beside host simulators joined by a bare relay
  cpu      utime + stime (clock ticks) and the scheduler's run time of the
           daemon: idle; while one page waits on a silent host with two more
           connections queued; while a packet trickles in one byte per 100 ms
  memory   peak resident set (VmHWM) after start and after a soak, stripped
           binary size, beside bench/minimal_daemon (the same two libraries
           and one poll loop)
  discovery  a unit's start until another unit's host hears deviceOnline,
           its stop until deviceOffline
  real wire  a page and a peer round trip on the real wire beside the wire's
           own time, and a full studio of 126 units: the time to mirror it;
           memory, descriptors and TCP connections before any request and
           after one to every row, and after five refills of the table; the
           first request to a row beside the later ones; CPU and the cost of
           a heartbeat (real_wire_bench.py)
  earlier  with --earlier PATH: this build beside an earlier build of the
           daemon, pages, CPU per page, idle CPU, memory and static storage
           (earlier_bench.py)

Units run on the real wire (the host line at 11,520 bytes a second with the
UART driver's 4-kB buffer, tests/functional/framework/wire.py) unless a
section says otherwise: the web, CPU, memory and peer sections measure the
software against software baselines (bench/web_baseline, the minimal
program, bare ZeroMQ and pseudo-terminal hops, a bare relay), which the
wire's own time would hide, so they run on a bare pseudo-terminal.

Needs root (namespaces) and a build:
    sudo /usr/bin/python3 bench/system_bench.py --build build-bench [--out bench/latest.md] [--quick]
        [--earlier PATH] [--only SECTION ...]
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "tests" / "functional"))

from framework import clink  # noqa: E402
from framework import harness  # noqa: E402
from framework import lan_units  # noqa: E402
from framework import peer  # noqa: E402
from figures import Table, mb, mb_diff, median, memory, ms, pct, say, us  # noqa: E402
import peer_round_trip as peerb  # noqa: E402
import real_wire_bench as wireb  # noqa: E402
from framework import sandbox  # noqa: E402
import web_bench as webb  # noqa: E402
from earlier_bench import earlier_section  # noqa: E402
from framework import webserver  # noqa: E402

# Pages a browser session walks through, for the soak.
SOAK_PAGES = [
    "tmcode", "framerate", "transport", "settransport?play", "update",
    "getsettings?SampleRate,InputGain/2", "gettakelist?first", "filedetails?Take001.wav",
    "devtbl", "settransport?stop",
]
MB = 1024 * 1024
SECTIONS = ["web", "peer", "wire", "earlier"]


@dataclass
class Settings:
    runs: int = 7               # interleaved runs of every timed web figure
    direct_runs: int = 40       # the same, straight over FastCGI: short runs, so more of them steady the median
    requests: int = 400         # pages per side per run
    clients: int = 4            # keep-alive clients at once, second lighttpd figure
    rounds: int = 200           # peer round trips per side per run
    peer_runs: int = 9          # interleaved runs of the peer figures, the noisiest
    cpu_seconds: float = 10.0   # one CPU window
    cpu_runs: int = 3           # windows of each kind
    soak_pages: int = 3000      # mixed pages through lighttpd before the last memory reading
    starts: int = 3             # discovery: units started and stopped
    wire: wireb.WireSettings = field(default_factory=wireb.WireSettings)


QUICK = Settings(runs=2, direct_runs=2, requests=100, rounds=50, peer_runs=2, cpu_seconds=3.0, cpu_runs=1, soak_pages=300, starts=1,
                 wire=wireb.QUICK)


# ---------------------------------------------------------------- what /proc says

def stripped_size(binary: Path, work: Path) -> int:
    copy = work / (binary.name + ".stripped")
    shutil.copyfile(binary, copy)
    subprocess.run(["strip", "--strip-all", str(copy)], check=True)
    return copy.stat().st_size


def mapped_libraries(pid: int) -> dict[str, int]:
    """Shared objects the process maps, with their file sizes."""
    found = {}
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in parts[5]:
                path = Path(parts[5])
                if path.name not in found and path.exists():
                    found[path.name] = path.stat().st_size
    return found


def machine() -> dict[str, str]:
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {
        "nproc": str(len(os.sched_getaffinity(0))),
        "cpu": model,
        "kernel": f"{platform.system()} {platform.release()}",
        "clock ticks": f"{os.sysconf('SC_CLK_TCK')} per second",
    }


# ---------------------------------------------------------------- figures

@dataclass
class Timed:
    """Per-run figures of one side of a timed comparison."""
    rates: list[float] = field(default_factory=list)
    medians: list[float] = field(default_factory=list)
    p99s: list[float] = field(default_factory=list)
    cpu_per_item: list[float] = field(default_factory=list)

    def add(self, times: list[float], wall: float | None = None, cpu: float | None = None) -> None:
        if wall is not None:
            self.rates.append(len(times) / wall)
        self.medians.append(median(times))
        self.p99s.append(webb.percentile(times, 99))
        if cpu is not None:
            self.cpu_per_item.append(cpu / len(times))


def ratios(a: list[float], b: list[float]) -> float:
    """The median of the per-run ratios a / b."""
    return median([x / y for x, y in zip(a, b) if y > 0])


# ---------------------------------------------------------------- web and CPU and memory of one unit

def start_web_units(bed, build: Path):
    say("web: starting the daemon's unit, the baseline's unit and the minimal program's unit")
    daemon_unit = bed.add_unit(real_wire=False)
    daemon_unit.web = webb.KeepAliveWebServer(daemon_unit.unit)
    daemon_unit.start()
    base_unit = bed.add_unit(real_wire=False)
    base_unit.web = webb.KeepAliveWebServer(base_unit.unit)
    baseline = webb.start_baseline(base_unit, build)
    minimal_unit = bed.add_unit(serial=False)
    minimal = minimal_unit.unit.spawn("minimal-daemon", [str(build / "bench" / "minimal_daemon")])
    for u in (daemon_unit, base_unit, minimal_unit):
        if not u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5):
            raise SystemExit(f"{u.name}: nothing listens on 127.0.0.1:7000")
    if not minimal_unit.unit.wait_listening(peer.PEER_PORT, "tcp", 5):
        raise SystemExit("the minimal program does not listen on the peer port")
    for u in (daemon_unit, base_unit):
        u.web.start()
    return daemon_unit, base_unit, baseline, minimal_unit, minimal


def web_direct(s: Settings, d, b, baseline, t: Table) -> None:
    say(f"web: {s.direct_runs} runs of {s.requests} pages straight over FastCGI, each side")
    webb.sequential(d.unit, 50)
    webb.sequential(b.unit, 50)
    ours, base = Timed(), Timed()
    for run in range(s.direct_runs):
        # Alternate which side goes first, so neither always follows the other.
        order = [(d, ours), (b, base)] if run % 2 == 0 else [(b, base), (d, ours)]
        for u, fig in order:
            pid = d.daemon.pid if u is d else baseline.pid
            cpu0 = webb.run_seconds(pid)
            times, wall = webb.sequential(u.unit, s.requests)
            fig.add(times, wall, webb.run_seconds(pid) - cpu0)
    t.section(f"Web path: /brambleworks/tmcode straight over FastCGI, host answers at once, bare "
              f"pseudo-terminal line ({s.direct_runs} runs x {s.requests} pages, medians)")
    r = ratios(ours.rates, base.rates)
    t.row("pages per second", f"{median(ours.rates):.0f}", f"{median(base.rates):.0f}", f"{r:.2f}",
          t.goal("web rate", r >= 0.9, "≥ 0.9 of baseline"))
    t.row("median latency", ms(median(ours.medians)), ms(median(base.medians)),
          f"{ratios(ours.medians, base.medians):.2f}")
    t.row("99th percentile latency", ms(median(ours.p99s)), ms(median(base.p99s)),
          f"{ratios(ours.p99s, base.p99s):.2f}")
    c = ratios(ours.cpu_per_item, base.cpu_per_item)
    t.row("process CPU per page", us(median(ours.cpu_per_item)), us(median(base.cpu_per_item)), f"{c:.2f}",
          t.goal("web CPU per page", c <= 1.2, "≤ 1.2 x baseline"))


def web_lighttpd(s: Settings, d, b, t: Table) -> None:
    say(f"web: {s.runs} runs through lighttpd, one keep-alive client and {s.clients} at once")
    webb.keepalive_clients(d.unit, 1, 50)
    webb.keepalive_clients(b.unit, 1, 50)
    for clients in (1, s.clients):
        ours, base = Timed(), Timed()
        connects = 0
        for run in range(s.runs):
            order = [(d, ours), (b, base)] if run % 2 == 0 else [(b, base), (d, ours)]
            for u, fig in order:
                times, wall, made = webb.keepalive_clients(u.unit, clients, s.requests // clients)
                fig.add(times, wall)
                connects = max(connects, made)
        what = "one keep-alive client" if clients == 1 else f"{clients} keep-alive clients at once"
        t.section(f"Web path through lighttpd, {what}, bare pseudo-terminal line ({s.runs} runs x {s.requests} pages, "
                  f"{connects} connection(s) per run)")
        r = ratios(ours.rates, base.rates)
        t.row("pages per second", f"{median(ours.rates):.0f}", f"{median(base.rates):.0f}", f"{r:.2f}",
              t.goal(f"lighttpd rate, {clients} client(s)", r >= 0.8, "≥ 0.8 of baseline"))
        t.row("median latency", ms(median(ours.medians)), ms(median(base.medians)),
              f"{ratios(ours.medians, base.medians):.2f}")
        t.row("99th percentile latency", ms(median(ours.p99s)), ms(median(base.p99s)),
              f"{ratios(ours.p99s, base.p99s):.2f}")


def trickle(u, seconds: float, gap: float = 0.1) -> tuple[webb.CpuWindow, int, int]:
    """Host commands written one byte every `gap` seconds for `seconds`: the
    unit-name command with a one-letter name (ten bytes, so the header and
    the rest each arrive within the reader's second). Returns the CPU window
    (closed by the caller's reading), frames completed and replies seen."""
    frame = clink.unit_name("T")
    before = len(u.host.unmatched_replies)
    window = webb.CpuWindow([u.daemon.pid])
    end = time.monotonic() + seconds
    frames = 0
    result = None
    next_at = time.monotonic()
    while frames < 10000:   # bounded; the time limit ends it
        for byte in frame:
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            u.host.send(bytes((byte,)), note="trickled byte")
            next_at += gap
            if result is None and time.monotonic() >= end:
                result = window.close()
        frames += 1
        if result is not None:
            break
    time.sleep(0.3)
    return result, frames, len(u.host.unmatched_replies) - before


def cpu(s: Settings, d, minimal, t: Table) -> None:
    say(f"cpu: {s.cpu_runs} x {s.cpu_seconds:.0f} s windows each: idle, one page waiting with two "
        "queued, a packet trickling in")
    pid = d.daemon.pid
    # The trickled command names the unit; named once first, every trickled
    # one is the same name and only answered.
    if d.host.unit_name("T") is None:
        raise SystemExit("the unit-name command was not answered")
    idle, waiting, trickling, minimal_idle = [], [], [], []
    frames = replies = 0
    for _ in range(s.cpu_runs):
        w = webb.measure_cpu([pid, minimal.pid], s.cpu_seconds)
        idle.append(w[pid])
        minimal_idle.append(w[minimal.pid])
        with webb.waiting_requests(d):
            waiting.append(webb.measure_cpu([pid], s.cpu_seconds)[pid])
        got, f, r = trickle(d, s.cpu_seconds)
        trickling.append(got[pid])
        frames, replies = frames + f, replies + r
    if replies != frames:
        say(f"cpu: warning: {frames} trickled commands, {replies} answered")

    def share(windows, key="run_seconds"):
        return median([w[key] / w["wall"] for w in windows])

    def ticks(windows):
        # A window holds a tick or two at these rates; the sum over all of
        # them says more than their median.
        return f"{sum(w['ticks'] for w in windows)} ticks in {sum(w['wall'] for w in windows):.0f} s"

    t.section(f"CPU of the daemon, share of one core ({s.cpu_runs} windows of {s.cpu_seconds:.0f} s "
              "each, median; scheduler run time, utime+stime ticks of all windows beside it)")
    base_idle = share(idle)
    t.row("idle", f"{pct(base_idle)} ({ticks(idle)})",
          f"{pct(share(minimal_idle))} ({ticks(minimal_idle)}) minimal program", "",
          t.goal("idle CPU", base_idle < 0.002 and share(idle, "tick_seconds") < 0.002, "< 0.2 % of one core"))
    for goal, name, windows in (
            ("CPU while a page waits", "one page waiting on a silent host, two queued", waiting),
            ("CPU while a packet trickles in",
             f"a packet trickling in, 1 byte / 100 ms ({frames} commands, {replies} answered)", trickling)):
        r = share(windows) / base_idle if base_idle > 0 else float("inf")
        t.row(name, f"{pct(share(windows))} ({ticks(windows)})", "", f"{r:.2f} x idle",
              t.goal(goal, r <= 2.0, "≤ 2 x idle"))


def soak(u, pages: int) -> int:
    """Mixed pages through lighttpd on one keep-alive connection; how many
    were not 200."""
    conn = webb.UnitConnection(u.unit)
    bad = 0
    for i in range(pages):
        conn.request("GET", "/brambleworks/" + SOAK_PAGES[i % len(SOAK_PAGES)])
        r = conn.getresponse()
        r.read()
        bad += r.status != 200
    conn.close()
    return bad


def minimal_soak(m, requests: int) -> None:
    """The same kind of load on the minimal program: pages and peer messages."""
    import zmq
    webb.sequential(m.unit, requests, uri="/minimal")
    ctx = peer.zmq_context_in(m.unit.pid)
    sock = ctx.socket(zmq.REQ)
    try:
        sock.connect(f"tcp://127.0.0.1:{peer.PEER_PORT}")
        message = bytes(peer.ENVELOPE_SIZE + 50)
        for _ in range(requests):
            sock.send(message)
            if not sock.poll(3000):
                raise SystemExit("the minimal program did not answer a peer message")
            sock.recv()
    finally:
        sock.close(0)
        ctx.term()


def web_units_section(s: Settings, build: Path, work: Path, t: Table, mem: dict) -> None:
    bed = harness.Testbed(work / "web", subnet="10.77.1")
    try:
        d, b, baseline, m, minimal = start_web_units(bed, build)
        time.sleep(0.5)
        mem["daemon start"] = memory(d.daemon.pid)
        mem["minimal start"] = memory(minimal.pid)
        mem["libraries"] = mapped_libraries(d.daemon.pid)
        web_direct(s, d, b, baseline, t)
        web_lighttpd(s, d, b, t)
        cpu(s, d, minimal, t)
        mem["daemon before soak"] = memory(d.daemon.pid)
        say(f"memory: soak of {s.soak_pages} mixed pages through lighttpd")
        bad = soak(d, s.soak_pages)
        if bad:
            say(f"memory: warning: {bad} soak pages were not 200")
        mem["daemon after soak"] = memory(d.daemon.pid)
        mem["soak"] = f"{s.soak_pages} mixed pages after the timed runs"
        minimal_soak(m, s.soak_pages)
        mem["minimal after soak"] = memory(minimal.pid)
        mem["minimal soak"] = f"{s.soak_pages} pages and {s.soak_pages} peer messages"
        mem["minimal libraries"] = mapped_libraries(minimal.pid)
        errors = bed.host_errors()
        if errors:
            say(f"web: host simulator saw {len(errors)} problem(s), first: {errors[0]}")
    finally:
        bed.close()


# ---------------------------------------------------------------- peers and discovery

def peer_section(s: Settings, work: Path, t: Table, mem: dict) -> None:
    bed = harness.Testbed(work / "peer", subnet="10.77.2")
    try:
        say("peer: starting units Alpha and Bravo")
        a, b = lan_units.start_named(bed, ["Alpha", "Bravo"], real_wire=False)
        row = lan_units.row_of(a, b)
        request = clink.build_method_call(*peerb.TIMECODE, dest=row)
        answer = clink.reply(0, clink.Status.OK, peerb.TIMECODE_REPLY_FIELDS)
        size = peer.ENVELOPE_SIZE + len(request)
        peerb.through_daemons(a, b, 20)
        peerb.bare_with_hops(a, b, 20, request, answer)
        peerb.bare_zmq(a, b, 20, size)
        peerb.relay_with_hosts(a, b, 20, row)
        say(f"peer: {s.peer_runs} runs of {s.rounds} round trips, each of four ways")
        ours, hops, bare, relay = Timed(), Timed(), Timed(), Timed()
        pids = [a.daemon.pid, b.daemon.pid]
        for _ in range(s.peer_runs):
            cpu0 = sum(webb.run_seconds(p) for p in pids)
            times = peerb.through_daemons(a, b, s.rounds)
            ours.add(times, cpu=sum(webb.run_seconds(p) for p in pids) - cpu0)
            hops.add(peerb.bare_with_hops(a, b, s.rounds, request, answer))
            bare.add(peerb.bare_zmq(a, b, s.rounds, size))
            relay.add(peerb.relay_with_hosts(a, b, s.rounds, row))
        t.section(f"Peer path: host A -> unit B's host -> host A through two daemons, bare pseudo-terminal "
                  f"lines ({s.peer_runs} runs x "
                  f"{s.rounds} round trips, medians)")
        t.row("median, beside bare ZeroMQ REQ/REP + 4 pty hops done directly", ms(median(ours.medians)),
              ms(median(hops.medians)), f"{ratios(ours.medians, hops.medians):.2f}")
        t.row("99th percentile, the same", ms(median(ours.p99s)), ms(median(hops.p99s)),
              f"{ratios(ours.p99s, hops.p99s):.2f}")
        t.row(f"median, beside bare ZeroMQ REQ/REP alone ({size} bytes)", ms(median(ours.medians)),
              ms(median(bare.medians)), f"{ratios(ours.medians, bare.medians):.2f}")
        t.row("median, beside the host simulators joined by a bare relay", ms(median(ours.medians)),
              ms(median(relay.medians)), f"{ratios(ours.medians, relay.medians):.2f}")
        t.row("99th percentile, the same", ms(median(ours.p99s)), ms(median(relay.p99s)),
              f"{ratios(ours.p99s, relay.p99s):.2f}")
        t.row("process CPU of both daemons per round trip", us(median(ours.cpu_per_item)))
        mem["peer daemons"] = [memory(u.daemon.pid) for u in (a, b)]

        say(f"discovery: {s.starts} units started and stopped")
        online, offline = peerb.discovery(bed, a, s.starts, departures=True)
        t.section(f"Discovery ({s.starts} units on the real wire started and stopped beside a running one)")
        t.row("start until the other host hears deviceOnline", f"{median(online):.2f} s (max {max(online):.2f} s)",
              "", "", "first heartbeat one second after start")
        t.row("stop until the other host hears deviceOffline", f"{median(offline):.2f} s (max {max(offline):.2f} s)",
              "", "", "fifth one-second aging pass without a heartbeat: 3 to 5 s")
        errors = bed.host_errors()
        if errors:
            say(f"peer: host simulator saw {len(errors)} problem(s), first: {errors[0]}")
    finally:
        bed.close()


def memory_section(build: Path, work: Path, t: Table, mem: dict) -> None:
    sizes = {name: stripped_size(build / name, work) for name in ("forwarder", "bench/minimal_daemon")}
    start, after = mem["daemon start"], mem["daemon after soak"]
    m_start, m_after = mem["minimal start"], mem["minimal after soak"]
    peak = max([after["hwm"]] + [p["hwm"] for p in mem["peer daemons"]])
    t.section("Memory and size (VmHWM / VmRSS from /proc; the baseline is the minimal libzmq + libfcgi program)")
    t.row("peak resident memory after start", mb(start["hwm"]), mb(m_start["hwm"]),
          mb_diff(start['hwm'] - m_start['hwm']),
          t.goal("peak RSS after start", start["hwm"] < 8 * 1024, "< 8 MB"))
    t.row(f"peak resident memory after a soak (forwarder: {mem['soak']}; minimal program: "
          f"{mem['minimal soak']})", mb(after["hwm"]), mb(m_after["hwm"]),
          mb_diff(after['hwm'] - m_after['hwm']),
          t.goal("peak RSS after soak", after["hwm"] < 8 * 1024, "< 8 MB"))
    t.row("peak resident memory of the two peer daemons after their round trips",
          " / ".join(mb(p["hwm"]) for p in mem["peer daemons"]), "", "",
          t.goal("peak RSS of peer daemons", peak < 8 * 1024, "< 8 MB"))
    t.row("of the resident memory after the soak, the process's own (RssAnon)", mb(after["anon"]),
          mb(m_after["anon"]), mb_diff(after["anon"] - m_after["anon"]))
    growth = mem["daemon after soak"]["rss"] - mem["daemon before soak"]["rss"]
    t.row("resident memory growth over the soak", f"{growth:+d} kB", "", "", "none but the fixed rings filling for the first time (at most 22 kB): all state is fixed")
    t.row("stripped executable", f"{sizes['forwarder'] / 1024:.1f} kB", f"{sizes['bench/minimal_daemon'] / 1024:.1f} kB",
          f"{(sizes['forwarder'] - sizes['bench/minimal_daemon']) / 1024:+.1f} kB")
    libs = mem["libraries"]
    shown = [n for n in libs if n.startswith(("libzmq", "libfcgi"))]
    t.row("shared objects mapped (Debian's libzmq brings its own dependencies)",
          f"{len(libs)}: " + ", ".join(f"{n} {libs[n] / 1024:.0f} kB" for n in sorted(shown)),
          f"{len(mem['minimal libraries'])}")


# ---------------------------------------------------------------- the report

def render(t: Table, info: dict, took: float, s: Settings, quick: bool) -> str:
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no", "src"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    out = [
        "# Benchmark: the forwarder beside its baselines",
        "",
        f"`scripts/bench`{' --quick' if quick else ''}, {datetime.datetime.now():%Y-%m-%d %H:%M}, "
        f"commit {commit or 'unknown'}{' (sources changed)' if dirty else ''}, Release build, "
        f"{took / 60:.1f} minutes.",
        "",
        f"Machine: {info['nproc']} cores, {info['cpu']}, {info['kernel']}, {info['clock ticks']}; "
        f"load average {info['load before']} before, {info['load after']} after.",
        "",
        t.markdown(),
        "",
    ]
    if t.goals:
        out += ["Goals: " + "; ".join(f"{n} {'met' if ok else 'MISSED'} ({d})" for n, ok, d in t.goals) + ".", ""]
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build-bench")
    parser.add_argument("--out", type=Path, default=BENCH / "latest.md")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter runs, to try the bench itself")
    parser.add_argument("--earlier", type=Path, help="an earlier build of the daemon to measure this one beside")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, help="these sections only")
    args = parser.parse_args()
    if args.only and "earlier" in args.only and not args.earlier:
        parser.error("the earlier section needs --earlier PATH")
    sections = args.only or [x for x in SECTIONS if x != "earlier" or args.earlier]
    if not sandbox.is_root():
        print("bench: needs root: the simulated units are Linux namespaces, mounts and a bridge",
              file=sys.stderr)
        return 77
    build = args.build.resolve()
    for binary in ("forwarder", "bench/web_baseline", "bench/minimal_daemon", "libuart_line.so"):
        if not (build / binary).exists():
            print(f"bench: {build / binary} is missing: build first (scripts/bench does)", file=sys.stderr)
            return 1
    os.environ["FORWARDER_BIN"] = str(build / "forwarder")
    os.environ["FORWARDER_UART_LINE"] = str(build / "libuart_line.so")
    os.environ["FORWARDER_LINE"] = "uart"   # the real wire unless a section asks for the bare line
    s = QUICK if args.quick else Settings()
    info = machine()
    info["load before"] = " ".join(f"{x:.2f}" for x in os.getloadavg())
    started = time.monotonic()
    t = Table()
    mem: dict = {}
    with tempfile.TemporaryDirectory(prefix="bench-") as tmp:
        work = Path(tmp)
        if "web" in sections:
            web_units_section(s, build, work, t, mem)
        if "peer" in sections:
            peer_section(s, work, t, mem)
        if "web" in sections and "peer" in sections:
            memory_section(build, work, t, mem)
        if "wire" in sections:
            wireb.page_section(s.wire, build, work, t)
            wireb.peer_section(s.wire, work, t)
            wireb.studio_section(s.wire, build, work, t, mem)
        if "earlier" in sections:
            earlier_section(s, build, args.earlier.resolve(), work, t)
    info["load after"] = " ".join(f"{x:.2f}" for x in os.getloadavg())
    text = render(t, info, time.monotonic() - started, s, args.quick)
    print()
    print(text)
    args.out.write_text(text)
    say(f"written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
