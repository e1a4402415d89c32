// What the web front end served since start, for the unit's health page: the
// front end counts, the status endpoint reads.
#pragma once

#include <cstdint>

#include "platform/clock.h"

struct WebCounters {
    uint32_t requests; // accepted
    uint32_t timeouts; // ended by the host's silence
    uint32_t pagesCut; // sent with pieces left out at the size limit
    TimeValue started; // when the front end was set up (monotonic)
};

WebCounters& webCounters();
// Whole seconds since the front end was set up, at start-up.
int64_t webUptimeSeconds();
