// Every packet the host sends arrives here and is routed by its destination
// id and class; the web front end's requests leave for the host from here.
// This room owns the buffer each host packet is read into.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "peer/forward_envelope.h"

// Where each packet from the host is read, behind its envelope area, so that
// a packet for a peer is wrapped in place.
MessageBuffer& hostRoutingBuffer();

// The serial line is readable: one packet from the host, routed.
void onSerialEvent();
// Writes the packet of a web request (envelope kind 1) to the host; the
// envelope stays in memory. Anything else writes nothing.
ssize_t hostRoutingSendWebRequest(uint8_t* message);

// Test hooks: exported for the tests; no other room calls these.
// Back to the state before start-up.
void hostRoutingReset();
