// The take list (the recordings on the unit's disk), walked one entry per
// request through a handle the host gives once.
#pragma once

#include <cstdint>

// HandlerState while the handle is awaited; 0 while an entry is.
constexpr int32_t kAwaitHandle = 'h';

struct TakeListState {
    // From the first successful takeListHandle answer; 0 until then.
    int32_t takeListHandleCache;
};

TakeListState& takeListState();

int32_t getTakeListHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t getTlEntryHandler(int32_t step, uint8_t* packet, char* parameters);
