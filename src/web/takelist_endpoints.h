// The take list (the recordings on the unit's disk), walked one entry per
// request through a handle the host gives once.
#pragma once

#include <cstdint>

#include "web/web_request.h"

// HandlerState while the handle is awaited; 0 while an entry is.
constexpr int32_t kTakeListAwaitHandle = 'h';

struct TakeListState {
    // From the last successful takeListHandle answer; 0 until then, and
    // again once the host refuses an entry request made with it (a host
    // that restarted no longer knows it), so the next request asks anew.
    int32_t takeListHandleCache;
};

int32_t endpointGetTakeList(WebRequest& request, uint8_t* packet);
int32_t endpointGetTlEntry(WebRequest& request, uint8_t* packet);

// Test hooks: exported for the tests; no other room calls these.
TakeListState& takeListState();
// The handle forgotten, as before start-up.
void takeListReset();
