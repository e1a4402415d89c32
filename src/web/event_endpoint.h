// The poll for what changed on the unit: the host's pending events as one
// flat JSON object.
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t updateHandler(WebRequest& request, uint8_t* packet);

