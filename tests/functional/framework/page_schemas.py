"""Every page the daemon sends, held against its published JSON Schema.

The schemas in docs/schemas are what a client may validate against; the
page fetchers of the framework (webserver.fastcgi_get, WebServer.curl) call
check_page on every page the daemon itself answers, so each scenario checks
them without asking. A page is one of:
  - empty (any endpoint, and every unknown path);
  - the time-out page, for any endpoint that talks to the host;
  - bare text, for the two endpoints that answer with the host's text;
  - JSON valid against the endpoint's schema.
"""

from __future__ import annotations

import json
from functools import lru_cache

from .reference import SCHEMA_DIR

PREFIX = "/brambleworks/"
HEADER_BLOCK = b"Access-Control-Allow-Origin: *\r\n\r\n"
TEXT, EMPTY, NEVER_HOST = "text", "empty", "never-host"

# In the order the daemon matches them: the first path that begins the URI
# serves it, so setsettinglink stands before setsetting.
ENDPOINTS: list[tuple[str, str]] = [
    ("devtbl", "devtbl.json"),
    ("tmcode", TEXT),
    ("framerate", TEXT),
    ("transport", "transport.json"),
    ("settransport", EMPTY),
    ("getsettings", "getsettings.json"),
    ("setsettinglink", EMPTY),
    ("setsetting", EMPTY),
    ("linksetting", EMPTY),
    ("update", "update.json"),
    ("gettakelist", "gettakelist.json"),
    ("gettlentry", NEVER_HOST),
    ("invoke", "invoke.json"),
    ("filedetails", "filedetails.json"),
    ("filetracks", "filetracks.json"),
    ("getlistsetting", "getlistsetting.json"),
    ("setlistsetting", EMPTY),
    ("filecopy", EMPTY),
    # Additions, answered by the daemon alone.
    ("log", "log.json"),
    ("status", "status.json"),
]
# Parameter forms whose body has a schema of its own, by the URI's beginning.
FORMS: list[tuple[str, str]] = [
    ("update?since=", "update-since.json"),
]
TIMEOUT_SCHEMA = "timeout.json"
SCHEMA_FILES = sorted({k for _, k in ENDPOINTS + FORMS if k.endswith(".json")} | {TIMEOUT_SCHEMA})


class PageError(AssertionError):
    """A page that is not what its endpoint may send."""


def endpoint_of(uri: str) -> tuple[str, str] | None:
    """(verb, kind) of the endpoint that serves the URI, or None."""
    for verb, kind in ENDPOINTS:
        if uri.startswith(PREFIX + verb):
            return verb, kind
    return None


@lru_cache(maxsize=None)
def validator(name: str):
    import jsonschema   # Debian's python3-jsonschema, installed by scripts/setup
    schema = json.loads((SCHEMA_DIR / name).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def problem(name: str, document) -> str | None:
    """Why the document breaks the schema, or None."""
    errors = sorted(validator(name).iter_errors(document), key=lambda e: list(e.absolute_path))
    if not errors:
        return None
    e = errors[0]
    where = "/".join(str(p) for p in e.absolute_path) or "the page"
    return f"{where}: {e.message}"


def check_body(uri: str, body: bytes) -> None:
    """Raises PageError when the body is not one the endpoint may send."""
    hit = endpoint_of(uri)
    if body == b"":
        return
    if hit is None:
        raise PageError(f"{uri}: a path no endpoint serves must get an empty body, got {body[:120]!r}")
    verb, kind = hit
    kind = next((k for form, k in FORMS if uri.startswith(PREFIX + form)), kind)
    if kind == TEXT:
        return
    if kind == NEVER_HOST:
        raise PageError(f"{uri}: {verb} always answers with an empty body, got {body[:120]!r}")
    try:
        document = json.loads(body.decode("utf-8"))
    except ValueError as e:
        raise PageError(f"{uri}: the body is not JSON in UTF-8 ({e}): {body!r}") from None
    if problem(TIMEOUT_SCHEMA, document) is None:
        return
    if kind == EMPTY:
        raise PageError(f"{uri}: {verb} answers with an empty body or the time-out page, got {body!r}")
    why = problem(kind, document)
    if why:
        raise PageError(f"{uri}: the body breaks docs/schemas/{kind}: {why}\n{body!r}")


def check_page(uri: str, stdout: bytes) -> None:
    """A whole page as the daemon wrote it: the header block, then the body."""
    if not stdout.startswith(HEADER_BLOCK):
        raise PageError(f"{uri}: the page does not begin with the header block: {stdout[:80]!r}")
    check_body(uri, stdout[len(HEADER_BLOCK):])
