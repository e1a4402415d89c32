#!/usr/bin/python3
"""This build of the daemon beside an earlier build of it, in one run: what a
change costs in CPU and memory (the log ring and the health counters, say,
which compose every log line whatever outputs are open).

Two simulated units on bare pseudo-terminal lines, their hosts answering at
once: one runs this build, the other the earlier one. Interleaved runs of
/brambleworks/tmcode pages straight over FastCGI (each page composes the two
request lines of the log), idle windows, then a soak of mixed pages for the
memory. Also the static storage (.data and .bss, from size) and the stripped
size of both executables.

scripts/bench --earlier COMMIT builds COMMIT beside this tree and runs the
whole bench with this section; on its own:
    sudo /usr/bin/python3 bench/system_bench.py --build build-bench --earlier PATH --only earlier
"""

from __future__ import annotations

import shutil
import subprocess
import time
from pathlib import Path

import web_bench as webb
from figures import Table, mb, mb_diff, median, memory, pct, say, us
from framework import harness
from framework import webserver

# Pages a browser session walks through, for the soak; both builds serve them.
SOAK_PAGES = ["tmcode", "framerate", "transport", "update", "getsettings?SampleRate,InputGain/2",
              "gettakelist?first", "devtbl"]


def static_storage(binary: Path) -> dict[str, int]:
    """text, data and bss of the executable, in bytes."""
    out = subprocess.run(["size", "-A", "-d", str(binary)], check=True, stdout=subprocess.PIPE, text=True).stdout
    sizes = {"text": 0, "data": 0, "bss": 0}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[1].isdigit():
            name = parts[0]
            if name == ".bss":
                sizes["bss"] += int(parts[1])
            elif name in (".data", ".data.rel.ro", ".tdata"):
                sizes["data"] += int(parts[1])
            elif name in (".text", ".rodata"):
                sizes["text"] += int(parts[1])
    return sizes


def stripped(binary: Path, work: Path) -> int:
    copy = work / (binary.name + f".{abs(hash(str(binary)))}.stripped")
    shutil.copyfile(binary, copy)
    subprocess.run(["strip", "--strip-all", str(copy)], check=True)
    return copy.stat().st_size


def start(bed, binary: Path):
    u = bed.add_unit(real_wire=False)
    u.start(binary=binary)
    if not u.unit.wait_listening(webserver.FASTCGI_PORT, "tcp", 5):
        raise SystemExit(f"{binary}: nothing listens on 127.0.0.1:7000")
    return u


def earlier_section(s, build: Path, earlier: Path, work: Path, t: Table) -> None:
    bed = harness.Testbed(work / "earlier", subnet="10.77.4")
    try:
        say(f"earlier: this build beside {earlier}")
        now_unit = start(bed, build / "forwarder")
        then_unit = start(bed, earlier)
        for u in (now_unit, then_unit):
            webb.sequential(u.unit, 50)
        rates = {"now": [], "then": []}
        cpu = {"now": [], "then": []}
        say(f"earlier: {s.runs} runs of {s.requests} pages each")
        for run in range(s.runs):
            order = [("now", now_unit), ("then", then_unit)]
            if run % 2:
                order.reverse()
            for side, u in order:
                cpu0 = webb.run_seconds(u.daemon.pid)
                times, wall = webb.sequential(u.unit, s.requests)
                cpu[side].append((webb.run_seconds(u.daemon.pid) - cpu0) / len(times))
                rates[side].append(len(times) / wall)
        say(f"earlier: {s.cpu_runs} idle windows of {s.cpu_seconds:.0f} s")
        idle = {"now": [], "then": []}
        for _ in range(s.cpu_runs):
            w = webb.measure_cpu([now_unit.daemon.pid, then_unit.daemon.pid], s.cpu_seconds)
            idle["now"].append(w[now_unit.daemon.pid]["run_seconds"] / w[now_unit.daemon.pid]["wall"])
            idle["then"].append(w[then_unit.daemon.pid]["run_seconds"] / w[then_unit.daemon.pid]["wall"])
        say(f"earlier: soak of {s.soak_pages} mixed pages each")
        for u in (now_unit, then_unit):
            for i in range(s.soak_pages // len(SOAK_PAGES)):
                for page in SOAK_PAGES:
                    webb.sequential(u.unit, 1, uri="/brambleworks/" + page)
        time.sleep(0.5)
        mem = {"now": memory(now_unit.daemon.pid), "then": memory(then_unit.daemon.pid)}
    finally:
        bed.close()

    def ratio(a: list[float], b: list[float]) -> str:
        return f"{median([x / y for x, y in zip(a, b) if y > 0]):.2f}"

    # scripts/bench leaves the commit it built beside the build.
    named = earlier.parent.parent / "commit"
    label = f"commit {named.read_text().strip()}" if named.exists() else str(earlier)
    t.section(f"This build beside an earlier one ({label}): /brambleworks/tmcode "
              f"straight over FastCGI, bare pseudo-terminal line ({s.runs} runs x {s.requests} pages, medians); "
              "the Baseline column is the earlier build")
    t.row("pages per second", f"{median(rates['now']):.0f}", f"{median(rates['then']):.0f}",
          ratio(rates["now"], rates["then"]))
    t.row("process CPU per page", us(median(cpu["now"])), us(median(cpu["then"])), ratio(cpu["now"], cpu["then"]))
    t.row(f"idle CPU, share of one core ({s.cpu_runs} windows of {s.cpu_seconds:.0f} s)", pct(median(idle["now"])),
          pct(median(idle["then"])), "")
    t.row(f"peak resident memory after {s.runs * s.requests} timed and {s.soak_pages} mixed pages",
          mb(mem["now"]["hwm"]), mb(mem["then"]["hwm"]), mb_diff(mem["now"]["hwm"] - mem["then"]["hwm"]))
    t.row("of the resident memory, the process's own (RssAnon)", mb(mem["now"]["anon"]), mb(mem["then"]["anon"]),
          mb_diff(mem["now"]["anon"] - mem["then"]["anon"]))
    a, b = static_storage(build / "forwarder"), static_storage(earlier)
    t.row("static storage (.data and .bss)", f"{(a['data'] + a['bss']) / 1024:.1f} kB",
          f"{(b['data'] + b['bss']) / 1024:.1f} kB", f"{(a['data'] + a['bss'] - b['data'] - b['bss']) / 1024:+.1f} kB")
    x, y = stripped(build / "forwarder", work), stripped(earlier, work)
    t.row("stripped executable", f"{x / 1024:.1f} kB", f"{y / 1024:.1f} kB", f"{(x - y) / 1024:+.1f} kB")
