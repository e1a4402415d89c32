"""Walking the recorder's take list one entry per page, through the handle
the daemon asks for once."""

from framework import clink
from framework.hostsim import Reply, calls
from framework.web_units import exact, json_page, mark, web_calls, web_unit  # noqa: F401


def entry(u, access):
    got = json_page(u, "gettakelist?" + access)
    assert got is not None and set(got) == {"TakeList"}, got
    return got["TakeList"].split(",") if got["TakeList"] else []


def test_walk_the_take_list(web_unit):
    rec = web_unit.recorder
    day1 = rec.root.children[0]
    start = mark(web_unit)
    assert entry(web_unit, "first") == day1.entry()
    assert entry(web_unit, "child") == day1.children[0].entry()
    assert entry(web_unit, "nextsibling") == day1.children[1].entry()
    assert entry(web_unit, "nextsibling") == []
    assert entry(web_unit, "current=" + day1.children[0].name) == day1.children[0].entry()
    assert entry(web_unit, "next") == day1.children[1].entry()
    assert entry(web_unit, "next") == rec.root.children[1].entry()
    calls_made = web_calls(web_unit, start)
    handles = [c for c in calls_made if c[1] == "takeListHandle(QString)"]
    assert handles == [("RemoteApi", "takeListHandle(QString)", ["/HDD"])], "the handle is asked for once"
    handle = list(rec.handles)[0]
    entries = [c for c in calls_made if c[1].startswith("takeListEntry(")]
    assert entries[0] == ("RemoteApi", "takeListEntry(int,TakeAccess)", [handle, 1])
    assert entries[4] == ("RemoteApi", "takeListEntry(int,TakeAccess,QString)", [handle, 0, day1.children[0].name])


def test_first_of_a_named_folder_and_an_empty_text(web_unit):
    day2 = web_unit.recorder.root.children[1]
    assert entry(web_unit, "first=" + day2.name.replace(" ", "%20")) == [], \
        "the text goes to the host undecoded, and no folder has that name"
    assert entry(web_unit, "first=" + day2.name) == day2.children[0].entry()
    assert entry(web_unit, "") == web_unit.recorder.root.children[0].entry()


def test_entry_strings_that_need_escaping(web_unit):
    web_unit.host.on(calls("RemoteApi", "takeListEntry(int,TakeAccess)"),
                     Reply(fields=(clink.strings(['Take "A"', "C:\\x"]),)), times=1)
    assert json_page(web_unit, "gettakelist?next") == {"TakeList": 'Take "A",C:\\x'}


def test_failed_answers_give_an_empty_page(web_unit):
    host = web_unit.host
    host.on(calls("RemoteApi", "takeListHandle(QString)"), Reply(status=clink.Status.BUSY), times=1)
    assert exact(web_unit, "gettakelist?first") == b""
    host.on(calls("RemoteApi", "takeListEntry(int,TakeAccess)"), Reply(status=clink.Status.FAILURE), times=1)
    assert exact(web_unit, "gettakelist?first") == b""
    assert entry(web_unit, "first") == web_unit.recorder.root.children[0].entry()


def test_gettlentry_answers_at_once(web_unit):
    start = mark(web_unit)
    assert exact(web_unit, "gettlentry?first") == b""
    assert mark(web_unit) == start
