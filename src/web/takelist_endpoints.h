// The take list (the recordings on the unit's disk), walked one entry per
// request through a handle the host gives once.
#pragma once

#include <cstdint>

#include "web/web_request.h"

// HandlerState while the handle is awaited; 0 while an entry is.
constexpr int32_t kTakeListAwaitHandle = 'h';

struct TakeListState {
    // From the first successful takeListHandle answer; 0 until then.
    int32_t takeListHandleCache;
};

int32_t getTakeListHandler(WebRequest& request, uint8_t* packet);
int32_t getTlEntryHandler(WebRequest& request, uint8_t* packet);

// Test hooks: exported for the tests; no other room calls these.
TakeListState& takeListState();
