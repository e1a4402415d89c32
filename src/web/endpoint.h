// What every web endpoint shares: the handler contract and the steps that
// finish a request packet for the host.
#pragma once

#include <cstdint>

#include "hostlink/typed_fields.h"
#include "web/web_request.h"

// Called once when the request is accepted (request.step 0, packet = the web
// buffer's packet area) and once per host packet delivered to the request
// (step 1, 2, ...; packet = the received packet, which may be overwritten
// with the next request). The request carries the parameter text, the
// endpoint's own scraps and the page.
// Result: > 0, a finalized packet of that size is in packet, send it and
// wait; 0, the request is complete, send the page; < 0, send nothing and
// wait for more packets from the host.
using EndpointHandler = int32_t (*)(WebRequest& request, uint8_t* packet);

// Readdresses a packet built for the web front end (source id 1, for the
// host) and finalizes it; the size to send.
int32_t endpointSend(uint8_t* packet);

// The strings of a successful reply's first field when it is an ArrayStrings
// field that lies within the packet.
bool endpointReplyList(const uint8_t* packet, StringList& list);

// The text of a successful reply's first field when it is a String; nullptr
// for a failed reply or any other first field.
const char* endpointReplyText(const uint8_t* packet);

// A cursor number from the parameter text (the "since=" and "after=" forms):
// decimal; reading stops at the first character that is not a digit, and no
// digits read as 0. A number past the largest counts as the largest, one no
// client was ever given.
uint64_t endpointCursorNumber(const char* text);
