// The units the host knows, one row per unit, and the call of any host
// method spelled in the URL.
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t endpointDevtbl(WebRequest& request, uint8_t* packet);
int32_t endpointInvoke(WebRequest& request, uint8_t* packet);
