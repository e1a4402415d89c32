// Timecode, frame rate and transport: reading them and driving the transport.
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t endpointTmcode(WebRequest& request, uint8_t* packet);
int32_t endpointFramerate(WebRequest& request, uint8_t* packet);
int32_t endpointTransport(WebRequest& request, uint8_t* packet);
int32_t endpointSetTransport(WebRequest& request, uint8_t* packet);
