// Every packet the host sends arrives here and is routed by its destination
// id and class; the web front end's requests leave for the host from here.
#pragma once

#include <cstdint>
#include <sys/types.h>

void onSerialEvent();
// Writes the packet of a web request (envelope kind 1) to the host; the
// envelope stays in memory. Anything else writes nothing.
ssize_t sendWebRequestToHost(uint8_t* message);
