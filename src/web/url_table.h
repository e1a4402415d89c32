// The paths under /brambleworks/ and the endpoint behind each. A path
// matches every URI that begins with it, and the first match in slot order
// wins, so a path must stand before any shorter path it begins with.
#pragma once

#include <cstdint>

#include "web/endpoint.h"

constexpr int32_t kUrlSlots = 32;

struct UrlEntry {
    const char* path;
    EndpointHandler handler;
    // The host answers this endpoint's call with WebData packets; for any
    // other endpoint a WebData packet is refused and the request goes on.
    bool takesWebData;
    // The request's URI and page go to the log ("Param", "HTML ###"). The
    // log and status pages are left out: a log viewer would otherwise see
    // mostly its own polls, each quoting the page before.
    bool logged;
};

struct UrlTable {
    UrlEntry slots[kUrlSlots]; // slot 0 stays empty: index 0 means no endpoint
    int32_t count;             // the next free slot
};

UrlTable& urlTable();

// Registers the endpoints in slot order: the 18 of the unit's original
// table, then the additions (log, status), none of which begins with
// another's path.
void urlTableInit(UrlTable& table);

// The first slot whose path begins the URI, or 0.
int32_t urlTableFind(const UrlTable& table, const char* uri);

// Test hooks: exported for the tests; no other room calls these.
// Beyond the last slot an entry is only counted, never stored, so the check
// after building reports it.
void urlTableRegister(UrlTable& table, const char* path, EndpointHandler handler, bool takesWebData,
                      bool logged = true);
