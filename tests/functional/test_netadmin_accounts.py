"""The unit's network account from the host: a system user, the Samba
password file and the web server's digest user file, which lighttpd then
uses to let the account in."""

import hashlib
import logging
import os
import pwd
import re
import stat

import pytest

from framework import clink, webserver
from framework.harness import wait_until
from framework.netadmin import (FAILURE_REPLY, argvs, daemon_stdout, no_new_commands, send_refused, wait_commands,
                                send_settings)

log = logging.getLogger(__name__)

USER = "operator"
PASSWORD = "open sesame"
REALM = webserver.REALM
WEB_HASH = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
SAMBA_HASH = "0123456789ABCDEF0123456789ABCDEF"
PAIR = WEB_HASH + ":" + SAMBA_HASH


def account_argvs(name, uid):
    return [["deluser", name], ["adduser", "-u", str(uid), "-s", "/bin/true", "-D", "-H", name],
            ["/etc/init.d/S91smb", "restart"]]


def file_and_mode(u, name, want=None):
    """The file's text and mode; with want, once they are that (the files go
    into place in their turn behind the programs, after the host's answer),
    or as they stand after a few seconds."""
    path = u.unit.tmp / name

    def now():
        try:
            return path.read_text(), stat.S_IMODE(os.lstat(path).st_mode)
        except (FileNotFoundError, IsADirectoryError):
            return None

    if want is not None:
        wait_until(lambda: now() == want, 5)
    return now()


def assert_file(u, name, want):
    got = file_and_mode(u, name, want)
    assert got == want, f"/tmp/{name}: {got!r}, want {want!r}"


def smb_line(name, uid, nt_hash):
    return f"{name}:{uid}:{'X' * 32}:{nt_hash}:[UX         ]:LCT-0:\n"


def test_account_commands_make_the_user_and_both_files(unit):
    unit.start()
    send_settings(unit, [(7, USER)])
    assert no_new_commands(unit, 0, 0.5) == [], "the name alone must not make the account"
    assert not (unit.unit.tmp / "smbpasswd").exists()

    send_settings(unit, [(8, PAIR)])
    assert wait_commands(unit, 3) == account_argvs(USER, 1001)
    assert_file(unit, "smbpasswd", (smb_line(USER, 1001, SAMBA_HASH), 0o600))
    assert_file(unit, "lighttpd.user", (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640))
    out = daemon_stdout(unit)
    assert "NETWORKPASSWORD (65 characters)\n" in out, out
    assert WEB_HASH not in out and SAMBA_HASH not in out, "the password pair was printed"

    send_settings(unit, [(8, PAIR)])
    assert no_new_commands(unit, 3, 0.5) == [], "the same pair again changed something"

    send_settings(unit, [(7, "engineer")])
    assert wait_commands(unit, 6)[3:] == account_argvs("engineer", 1003)
    assert_file(unit, "smbpasswd", (smb_line("engineer", 1003, SAMBA_HASH), 0o600))
    left = [n for n in os.listdir(unit.unit.tmp) if n.startswith(("smbpasswd.", "lighttpd.user."))]
    assert left == [], f"temporary files left in /tmp: {left}"


def test_pair_without_samba_half_writes_no_password(unit):
    unit.start()
    send_settings(unit, [(7, USER), (8, WEB_HASH)])
    no_password = "NO PASSWORD" + "X" * 21
    assert_file(unit, "smbpasswd", (f"{USER}:1001:{no_password}:{no_password}:[UXN        ]:LCT-0:\n", 0o600))
    assert_file(unit, "lighttpd.user", (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640))
    assert "####### WARNING : EMPTY PASSWORD SENT!!!" in daemon_stdout(unit)


def test_planted_link_in_tmp_is_not_followed(unit):
    victim = unit.unit.root / "victim"
    victim.write_text("keep\n")
    os.symlink(victim, unit.unit.tmp / "smbpasswd")
    os.symlink(victim, unit.unit.tmp / "lighttpd.user")
    unit.start()
    send_settings(unit, [(7, USER), (8, PAIR)])
    assert_file(unit, "lighttpd.user", (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640))
    assert victim.read_text() == "keep\n"
    assert not os.path.islink(unit.unit.tmp / "smbpasswd")


def test_web_server_lets_the_account_in_with_digest_login(testbed):
    u = testbed.add_unit()
    # A stand-in answers behind lighttpd on its own port, so the login is
    # checked whatever the daemon's own web front end does.
    port = 7001
    web = webserver.WebServer(u.unit, auth=True, fastcgi_port=port).start()
    webserver.start_standin(u.unit, port)
    u.start()
    send_settings(u, [(7, USER), (8, PAIR)])
    assert_file(u, "lighttpd.user", (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640))

    page = web.curl("/brambleworks/update", user=f"{USER}:{PASSWORD}")
    assert page.status == 200, page.raw_headers
    assert page.body == b"uri=/brambleworks/update"
    for wrong in (f"{USER}:wrong", f"someone:{PASSWORD}"):
        page = web.curl("/brambleworks/update", user=wrong)
        assert page.status == 401, f"{wrong}: {page.raw_headers}"


def account_state(u):
    """Both files with their modes (None when missing) and the command record."""
    files = {}
    for name in ("smbpasswd", "lighttpd.user"):
        path = u.unit.tmp / name
        files[name] = file_and_mode(u, name) if path.exists() else None
    return files, u.unit.record.read_text()


def a_system_account() -> str:
    """An account of this machine's list (the unit's too) other than root
    with an id below 1000."""
    for entry in pwd.getpwall():
        if entry.pw_uid < 1000 and entry.pw_name != "root":
            return entry.pw_name
    pytest.skip("this machine lists no system account besides root")


def test_unsafe_account_changes_are_refused_and_change_nothing(unit):
    system = a_system_account()
    web_half, samba_half = WEB_HASH, SAMBA_HASH
    refused = [
        ("root", 7, "root"),
        (f"the system account {system}", 7, system),
        ("':' in the name", 7, "op:1001:x"),
        ("a newline in the name", 7, "x\nroot"),
        ("a leading '-'", 7, "-operator"),
        ("':' in the web hash", 8, web_half[:16] + ":" + web_half[17:] + ":" + samba_half),
        ("a newline in the web hash", 8, web_half[:16] + "\n" + web_half[17:] + ":" + samba_half),
        ("':' in the Samba hash", 8, web_half + ":" + samba_half[:16] + ":" + samba_half[17:]),
        ("a newline in the Samba hash", 8, web_half + ":" + samba_half[:16] + "\n" + samba_half[17:]),
    ]
    unit.start()
    send_settings(unit, [(7, USER), (8, PAIR)])
    wait_commands(unit, 3)
    assert_file(unit, "lighttpd.user", (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640))
    before = account_state(unit)
    assert before[0]["smbpasswd"] == (smb_line(USER, 1001, SAMBA_HASH), 0o600)
    for what, sub, value in refused:
        log.info(f"refused: {what}")
        send_refused(unit, sub, value)
        assert account_state(unit) == before, f"{what}: a file or the command record changed"
        # The stored name and pair are still the account's: sent again, they
        # are nothing new.
        send_settings(unit, [(7, USER), (8, PAIR)])
        assert account_state(unit) == before, f"{what}: the stored name or pair changed"
    out = daemon_stdout(unit)
    assert "x\nroot" not in out and "USERNAME root\n" in out, out


def secret_forms(secret: str) -> list[str]:
    """Windows of the secret as text, and of its bytes as hex however spaced."""
    raw = secret.encode()
    forms = [raw[i:i + 12].decode() for i in range(len(raw) - 11)]
    forms += [raw[i:i + 8].hex().upper() for i in range(len(raw) - 7)]
    return forms


def hex_run(text: str) -> str:
    """Every two-digit hex token of the text, joined: the trace's bytes as one run."""
    return "".join(re.findall(r"(?<![0-9A-Za-z])[0-9A-Fa-f]{2}(?![0-9A-Za-z])", text)).upper()


def test_verbose_trace_never_shows_the_password_pair(unit):
    unit.start(["-v"])
    send_settings(unit, [(7, USER), (8, PAIR)])
    assert wait_commands(unit, 3) == account_argvs(USER, 1001)
    hidden = "5A 00 00 00 46 E0 08 41 password pair hidden\n"
    assert wait_until(lambda: daemon_stdout(unit).count(hidden) >= 2, 3), daemon_stdout(unit)

    out = daemon_stdout(unit)
    # The trace is on: the user name's packet shows whole.
    name_packet = " ".join(f"{b:02X}" for b in clink.network_info(7, USER))
    assert f"<< S {name_packet}\n" in out, out
    outputs = {"standard output": out, "standard error": unit.daemon.stderr().decode(errors="replace"),
               "the command record": unit.unit.record.read_text()}
    for name in os.listdir(unit.unit.tmp):
        if name.endswith(".log"):
            outputs[f"/tmp/{name}"] = (unit.unit.tmp / name).read_text(errors="replace")
    for where, text in outputs.items():
        run = hex_run(text)
        for secret in (WEB_HASH, SAMBA_HASH):
            for form in secret_forms(secret):
                assert form not in text and form not in run, f"{where} shows part of a hash: {form}"


@pytest.mark.parametrize("blocked", ["smbpasswd", "lighttpd.user"])
def test_account_file_that_cannot_be_written_is_answered_failure(unit, blocked):
    # A folder where the file goes: /tmp refuses the file whoever writes it.
    (unit.unit.tmp / blocked).mkdir()
    unit.start()
    send_settings(unit, [(7, USER)])
    send_refused(unit, 8, PAIR, want=FAILURE_REPLY)
    assert wait_commands(unit, 3) == account_argvs(USER, 1001), "every step runs as before"
    other = {"smbpasswd": "lighttpd.user", "lighttpd.user": "smbpasswd"}[blocked]
    written = {"smbpasswd": (smb_line(USER, 1001, SAMBA_HASH), 0o600),
               "lighttpd.user": (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640)}
    assert_file(unit, other, written[other])
    assert f"Can't write /tmp/{blocked} (Is a directory)\n" in daemon_stdout(unit), daemon_stdout(unit)

    log.info("the next request is served, and the change that failed is made again")
    (unit.unit.tmp / blocked).rmdir()
    send_settings(unit, [(8, PAIR)])
    assert wait_commands(unit, 6)[3:] == account_argvs(USER, 1003)
    assert_file(unit, "smbpasswd", (smb_line(USER, 1003, SAMBA_HASH), 0o600))
    assert_file(unit, "lighttpd.user", written["lighttpd.user"])
    send_settings(unit, [(8, PAIR)])
    assert no_new_commands(unit, 6, 0.3) == [], "once written, the same pair is nothing new"
