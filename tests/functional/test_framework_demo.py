"""The demo stopped the ways a script or a supervisor stops it: a signal to
its own process, or Ctrl-C to its whole process group (the daemons get it
too). It is started as a shell script's background job is, with SIGINT
ignored. Each way it must tear the units down as Ctrl-C does and say why."""

import logging
import os
import re
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from framework import sandbox
from framework.harness import wait_until

log = logging.getLogger(__name__)

STOPS = [
    pytest.param(signal.SIGINT, False, id="SIGINT-to-its-process"),
    pytest.param(signal.SIGTERM, False, id="SIGTERM-to-its-process"),
    pytest.param(signal.SIGINT, True, id="Ctrl-C-to-its-process-group"),
]


def ignore_sigint() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def running(pid: int) -> bool:
    """Running and not a zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.mark.parametrize("sig,whole_group", STOPS)
def test_demo_stops_on_a_signal_and_tears_everything_down(require_root, forwarder_bin, sig, whole_group):
    # One unit on a bare line, no relay, no requests across: the quickest demo.
    # It ends by itself after a minute should the test go away.
    demo = subprocess.Popen(
        [sandbox.PYTHON, "-m", "framework.demo", "--quiet", "--no-relay", "--ideal-line",
         "--ask-every", "0", "--minutes", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
        preexec_fn=ignore_sigint, env=dict(os.environ, PYTHONPATH=str(sandbox.FUNCTIONAL_DIR)))
    lines: list[str] = []
    reader = threading.Thread(target=lambda: lines.extend(b.decode(errors="replace") for b in demo.stdout),
                              daemon=True)
    reader.start()
    try:
        assert wait_until(lambda: any(ln.startswith("Try (Ctrl-C") for ln in lines), 30), "".join(lines)
        text = "".join(lines)
        workdir = Path(re.search(r"files under (\S+)", text).group(1))
        daemon = int(re.search(r"daemon pid (\d+)", text).group(1))
        assert workdir.is_dir() and running(daemon)

        log.info(f"{sig.name} to the demo's {'whole process group' if whole_group else 'own process'}")
        if whole_group:
            os.killpg(demo.pid, sig)
        else:
            os.kill(demo.pid, sig)
        assert demo.wait(30) == 0, "".join(lines)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    reader.join(5)
    text = "".join(lines)
    log.info("the demo said what stopped it, stopped the daemon and tore the units down")
    assert f"{sig.name} received: stopping" in text, text
    assert "ended on its own" not in text, text
    assert "[unit1] daemon exit status" in text, text
    assert lines[-1] == "torn down\n", text
    assert not running(daemon), "the daemon outlived the demo"
    assert not workdir.exists(), "the units' files were left behind"
