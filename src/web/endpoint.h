// What every web endpoint shares: the handler contract, the one integer the
// multi-step endpoints keep their place in, and the steps that finish a
// request packet for the host.
#pragma once

#include <cstdint>

#include "hostlink/typed_fields.h"

// Called once when the request is accepted (step 0, packet = the web
// buffer's packet area) and once per host packet delivered to the request
// (step 1, 2, ...; packet = the received packet, which may be overwritten
// with the next request). The parameter text is the URI behind the path and
// one separator; a handler may cut and decode it in place, and later steps
// see those changes.
// Result: > 0, a finalized packet of that size is in packet, send it and
// wait; 0, the request is complete, send the page; < 0, send nothing and
// wait for more packets from the host.
using EndpointHandler = int32_t (*)(int32_t step, uint8_t* packet, char* parameters);

// Kept between the steps of one request; each endpoint that uses it sets it
// at step 0.
int32_t& handlerState();

// Readdresses a packet built for the web front end (source id 1, for the
// host) and finalizes it; the size to send.
int32_t sendToHost(uint8_t* packet);

// The strings of a successful reply's first field when it is an ArrayStrings
// field that lies within the packet.
bool openReplyList(const uint8_t* packet, StringList& list);

// The text of a successful reply's first field when it is a String; nullptr
// for a failed reply or any other first field.
const char* replyText(const uint8_t* packet);
