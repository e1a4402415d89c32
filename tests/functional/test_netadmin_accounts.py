"""The unit's network account from the host: a system user, the Samba
password file and the web server's digest user file, which lighttpd then
uses to let the account in."""

import hashlib
import os
import stat

from framework import webserver
from framework.netadmin import argvs, daemon_stdout, no_new_commands, send_settings

USER = "operator"
PASSWORD = "open sesame"
REALM = webserver.REALM
WEB_HASH = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
SAMBA_HASH = "0123456789ABCDEF0123456789ABCDEF"
PAIR = WEB_HASH + ":" + SAMBA_HASH


def account_argvs(name, uid):
    return [["deluser", name], ["adduser", "-u", str(uid), "-s", "/bin/true", "-D", "-H", name],
            ["/etc/init.d/S91smb", "restart"]]


def file_and_mode(u, name):
    path = u.unit.tmp / name
    return path.read_text(), stat.S_IMODE(os.lstat(path).st_mode)


def smb_line(name, uid, nt_hash):
    return f"{name}:{uid}:{'X' * 32}:{nt_hash}:[UX         ]:LCT-0:\n"


def test_account_commands_make_the_user_and_both_files(unit):
    unit.start()
    send_settings(unit, [(7, USER)])
    assert no_new_commands(unit, 0, 0.5) == [], "the name alone must not make the account"
    assert not (unit.unit.tmp / "smbpasswd").exists()

    send_settings(unit, [(8, PAIR)])
    assert argvs(unit) == account_argvs(USER, 1001)
    assert file_and_mode(unit, "smbpasswd") == (smb_line(USER, 1001, SAMBA_HASH), 0o600)
    assert file_and_mode(unit, "lighttpd.user") == (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640)
    out = daemon_stdout(unit)
    assert "NETWORKPASSWORD (65 characters)\n" in out, out
    assert WEB_HASH not in out and SAMBA_HASH not in out, "the password pair was printed"

    send_settings(unit, [(8, PAIR)])
    assert no_new_commands(unit, 3, 0.5) == [], "the same pair again changed something"

    send_settings(unit, [(7, "engineer")])
    assert argvs(unit)[3:] == account_argvs("engineer", 1003)
    assert file_and_mode(unit, "smbpasswd") == (smb_line("engineer", 1003, SAMBA_HASH), 0o600)
    left = [n for n in os.listdir(unit.unit.tmp) if n.startswith(("smbpasswd.", "lighttpd.user."))]
    assert left == [], f"temporary files left in /tmp: {left}"


def test_pair_without_samba_half_writes_no_password(unit):
    unit.start()
    send_settings(unit, [(7, USER), (8, WEB_HASH)])
    no_password = "NO PASSWORD" + "X" * 21
    assert file_and_mode(unit, "smbpasswd") == (
        f"{USER}:1001:{no_password}:{no_password}:[UXN        ]:LCT-0:\n", 0o600)
    assert file_and_mode(unit, "lighttpd.user")[0] == f"{USER}:{REALM}:{WEB_HASH}\n"
    assert "####### WARNING : EMPTY PASSWORD SENT!!!" in daemon_stdout(unit)


def test_planted_link_in_tmp_is_not_followed(unit):
    victim = unit.unit.root / "victim"
    victim.write_text("keep\n")
    os.symlink(victim, unit.unit.tmp / "smbpasswd")
    os.symlink(victim, unit.unit.tmp / "lighttpd.user")
    unit.start()
    send_settings(unit, [(7, USER), (8, PAIR)])
    assert victim.read_text() == "keep\n"
    assert not os.path.islink(unit.unit.tmp / "smbpasswd")
    assert file_and_mode(unit, "lighttpd.user") == (f"{USER}:{REALM}:{WEB_HASH}\n", 0o640)


def test_web_server_lets_the_account_in_with_digest_login(testbed):
    u = testbed.add_unit()
    # A stand-in answers behind lighttpd on its own port, so the login is
    # checked whatever the daemon's own web front end does.
    port = 7001
    web = webserver.WebServer(u.unit, auth=True, fastcgi_port=port).start()
    webserver.start_standin(u.unit, port)
    u.start()
    send_settings(u, [(7, USER), (8, PAIR)])

    page = web.curl("/brambleworks/update", user=f"{USER}:{PASSWORD}")
    assert page.status == 200, page.raw_headers
    assert page.body == b"uri=/brambleworks/update"
    for wrong in (f"{USER}:wrong", f"someone:{PASSWORD}"):
        page = web.curl("/brambleworks/update", user=wrong)
        assert page.status == 401, f"{wrong}: {page.raw_headers}"
