"""Fixtures for the functional tests: simulated units on a private LAN.

Tests that need units take the `testbed` fixture; it skips (with the reason
shown) when not run as root, and tears every unit down when the test ends,
passed, failed or interrupted. After each test it also fails the test if any
frame the daemon wrote had bad check bytes or was malformed.
"""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from framework import harness  # noqa: E402
from framework import sandbox  # noqa: E402

ROOT_REASON = ("simulated units need root (namespaces, mounts, a bridge); "
               "run the functional tests as root")


def pytest_configure(config):
    # A test run stopped from outside (ctest's time-out, kill) still tears
    # down: SIGTERM ends the run the way Ctrl-C does, through the finalizers.
    signal.signal(signal.SIGTERM, signal.default_int_handler)


def pytest_sessionfinish(session, exitstatus):
    # Only skips (not root, no binary): report "skipped" to ctest, not "passed".
    stats = session.config.pluginmanager.get_plugin("terminalreporter")
    stats = stats.stats if stats else {}
    if exitstatus == 0 and stats.get("skipped") and not any(
            stats.get(k) for k in ("passed", "failed", "error", "xfailed", "xpassed")):
        session.exitstatus = 77


@pytest.fixture(scope="session")
def forwarder_bin() -> Path:
    path = sandbox.forwarder_binary()
    if not path.exists():
        if os.environ.get("FORWARDER_BIN"):
            pytest.fail(f"FORWARDER_BIN names {path}, which does not exist")
        pytest.skip(f"{path} is not built (cmake -S . -B build && cmake --build build)")
    return path


@pytest.fixture(scope="session")
def namespaces_work():
    """None when this machine lets root make the namespaces a unit needs,
    else why not (a container without the privilege, say)."""
    if not sandbox.is_root():
        return ROOT_REASON
    r = subprocess.run(["unshare", "--mount", "--net", "--uts", "--propagation", "private",
                        "--", "true"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=20)
    if r.returncode != 0:
        return f"cannot make namespaces on this machine: {r.stdout.decode().strip()}"
    return None


@pytest.fixture
def require_root(namespaces_work):
    if namespaces_work:
        pytest.skip(namespaces_work)


@pytest.fixture
def testbed(require_root, forwarder_bin, tmp_path):
    bed = harness.Testbed(tmp_path)
    try:
        yield bed
    finally:
        bed.close()
    errors = bed.host_errors()
    if errors:
        pytest.fail("the host received bad frames:\n" + "\n".join(errors), pytrace=False)
    problems = bed.teardown_problems()
    if problems:
        pytest.fail("the daemons did not stop as a unit's do:\n" + "\n".join(problems),
                    pytrace=False)


@pytest.fixture
def unit(testbed):
    """One unit with its host simulator, the daemon not yet started."""
    return testbed.add_unit()
