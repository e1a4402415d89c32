// The poll for what changed on the unit. Every event the host hands over is
// kept in the unit's event ring as well, numbered, so that any number of
// clients each see every event once:
//   /brambleworks/update            the host's pending events as one flat
//                                   JSON object (what this poll took)
//   /brambleworks/update?since=N    the events after number N, from the ring,
//                                   and the number to ask with next time
#pragma once

#include <cstdint>

#include "web/event_ring.h"
#include "web/web_request.h"

int32_t endpointUpdate(WebRequest& request, uint8_t* packet);

// Empties the ring; its first event will be numbered base + 1. Each run of
// the daemon begins at its own base (the time of day in milliseconds), so a
// number a client kept from an earlier run is never taken for one of this
// run's.
void updateStartRing(uint64_t base);

// Test hooks: exported for the tests; no other room calls these.
EventRing& updateRing();
// The page member of a known event key (1 on), nullptr past the last; the
// control panel's copy of these names is checked against it.
const char* updateMemberName(unsigned long key);
