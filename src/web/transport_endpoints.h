// Timecode, frame rate and transport: reading them and driving the transport.
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t tmcodeHandler(WebRequest& request, uint8_t* packet);
int32_t framerateHandler(WebRequest& request, uint8_t* packet);
int32_t transportHandler(WebRequest& request, uint8_t* packet);
int32_t setTransportHandler(WebRequest& request, uint8_t* packet);
