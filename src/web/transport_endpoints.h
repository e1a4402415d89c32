// Timecode, frame rate and transport: reading them and driving the transport.
#pragma once

#include <cstdint>

#include "web/web_request.h"

// HandlerState while /transport waits for each of its two answers.
constexpr int32_t kTransportAwaitState = 't';
constexpr int32_t kTransportAwaitFileName = 'f';

int32_t tmcodeHandler(WebRequest& request, uint8_t* packet);
int32_t framerateHandler(WebRequest& request, uint8_t* packet);
int32_t transportHandler(WebRequest& request, uint8_t* packet);
int32_t setTransportHandler(WebRequest& request, uint8_t* packet);
