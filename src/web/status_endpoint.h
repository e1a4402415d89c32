// /brambleworks/status: the unit's health as the daemon alone knows it, so it
// answers while the host is silent: the build, the uptime, the host line,
// the web front end, the traffic between units, descriptors and memory.
// Nothing is asked of the host.
#pragma once

#include <cstdint>

#include "web/web_request.h"

// The traffic between units, which the core counts and hands over when asked.
struct StatusPeers {
    uint32_t units; // rows of other units in the device table
    uint32_t outSent;
    uint32_t outAnswered;
    uint32_t outTimedOut;
    uint32_t outFailed;
    uint32_t outAbandoned;
    uint32_t inReceived;
    uint32_t inAnswered;
    uint32_t inTimedOut;
    uint32_t inRefused;
};

using StatusPeerSource = StatusPeers (*)();

// Handed over by the core at start-up; without it the peer figures are 0.
void statusSetPeerSource(StatusPeerSource source);

int32_t endpointStatus(WebRequest& request, uint8_t* packet);
