// The line to the host as the routing and the loop use it: every packet the
// forwarder itself writes to the host, and the trace points of verbose mode.
// The line itself (its descriptor and output queue) is the serial room's.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "hostlink/clink_packet.h"

// Verbose mode: the trace points print.
void hostLineSetVerbose(bool verbose);
bool hostLineVerbose();

// Writes a packet built in place to the host, traced with ">>>".
ssize_t hostLineWrite(const uint8_t* packet, uint32_t length);
// The same, traced with the caller's tag (a web request goes as ">> S").
ssize_t hostLineWriteTagged(const uint8_t* packet, uint32_t length, const char* tag);
// Turns a received packet into a status reply and writes it to the host.
ssize_t hostLineReply(uint8_t* packet, ClinkStatus status);

// Trace points, printed by their callers only in verbose mode: the tag and
// the bytes in hex; of the host's password pair only the header, the
// sub-command and the value length, then "password pair hidden".
void hostLineTracePacket(const uint8_t* packet, uint32_t length, const char* tag);
void hostLineTraceEnvelope(const uint8_t* message, const char* tag);

// Test hooks: exported for the tests; no other room calls these.
// Verbose mode off.
void hostLineReset();
