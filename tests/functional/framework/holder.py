"""Keeps a simulated unit's namespaces alive and lays out its file system.

Started by sandbox.py as
    unshare --mount --net --uts --propagation private -- python3 holder.py CONFIG
so it runs as the first process inside the unit's fresh mount, network and
host-name namespaces. It prepares the mounts, writes "ready" on standard
output and then waits: the namespaces live until it and every process
entered into them are gone. It ends when its standard input closes (the test
process went away or tore the unit down) or on SIGKILL.

Also started as `holder.py --lan` for the namespace that holds a test's
bridge: nothing to mount, it only waits.
"""

import ctypes
import json
import os
import socket
import subprocess
import sys

MS_BIND = 4096


def run(*argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stdout.strip()}")


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def keep_visible(paths, top):
    """Open the folders under `top` that must survive a mount over it."""
    keep = []
    for p in sorted(set(paths)):
        if under(p, top) and p != top and not any(under(p, k) for k, _ in keep):
            keep.append((p, os.open(p, os.O_PATH | os.O_DIRECTORY)))
    return keep


def bind_back(keep):
    # mount(8) would resolve /proc/self/fd/N to a path name, which now names
    # the folder under the new /tmp; the system call follows the descriptor.
    libc = ctypes.CDLL(None, use_errno=True)
    for path, fd in keep:
        os.makedirs(path, exist_ok=True)
        if libc.mount(f"/proc/self/fd/{fd}".encode(), path.encode(), None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), f"bind {path} back")
        os.close(fd)


def build_dev(cfg):
    # A private /dev: a tmpfs prepared aside and moved over the real one, so
    # a /dev/ttyS1 made here is seen by this unit only.
    stage = os.path.join(cfg["root"], "dev")
    os.makedirs(stage, exist_ok=True)
    run("mount", "-t", "tmpfs", "-o", "mode=755,size=1m", "unitdev", stage)
    for name in ("null", "zero", "full", "random", "urandom", "tty", "ptmx"):
        target = os.path.join(stage, name)
        open(target, "w").close()
        run("mount", "--bind", f"/dev/{name}", target)
    os.mkdir(os.path.join(stage, "pts"))
    run("mount", "--bind", "/dev/pts", os.path.join(stage, "pts"))
    os.mkdir(os.path.join(stage, "shm"))
    run("mount", "-t", "tmpfs", "-o", "mode=1777,size=4m", "unitshm", os.path.join(stage, "shm"))
    os.symlink("/proc/self/fd", os.path.join(stage, "fd"))
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{i}", os.path.join(stage, name))
    if cfg.get("serial"):
        os.symlink(cfg["serial"], os.path.join(stage, "ttyS1"))
    run("mount", "--move", stage, "/dev")


def build_unit(cfg):
    # Sysfs again, so /sys/class/net lists this unit's interfaces only.
    run("mount", "-t", "sysfs", "unitsys", "/sys")
    build_dev(cfg)
    # An overlay over each system folder that gets files of the unit's own:
    # a board's root laid over it (read-only layers), and program stubs for
    # the daemon's commands in the upper layer. Nothing outside the unit
    # changes.
    for o in cfg["overlays"]:
        target = o["target"]
        options = "lowerdir=" + ":".join([*o["layers"], target])
        if o.get("upper"):
            work = o["upper"] + ".work"
            os.makedirs(work, exist_ok=True)
            options += f",upperdir={o['upper']},workdir={work}"
        run("mount", "-t", "overlay", "unitlayer", "-o", options, target)
    # What the board's programs write under /run (/var/run) stays in the unit.
    if cfg.get("private_run"):
        run("mount", "-t", "tmpfs", "-o", "mode=755,size=1m", "unitrun", "/run")
    for folder in cfg.get("hidden", []):
        run("mount", "-t", "tmpfs", "-o", "ro,mode=755,size=4k", "unithidden", folder)
    # A private /tmp; folders the unit still needs from the real /tmp (the
    # checkout, the work folder) are bound back at their own paths.
    keep = keep_visible(cfg["keep"], "/tmp")
    run("mount", "--bind", cfg["tmp"], "/tmp")
    bind_back(keep)
    socket.sethostname(cfg["hostname"])


def main():
    if sys.argv[1:] != ["--lan"]:
        with open(sys.argv[1]) as f:
            cfg = json.load(f)
        try:
            build_unit(cfg)
        except Exception as e:  # reported to the test process, which fails the unit
            print(f"error {e}", flush=True)
            return 1
    print("ready", flush=True)
    try:
        sys.stdin.buffer.read()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
