// The host's named settings: reading a list of them with their link flags,
// changing a value, and changing a link flag. These speak the two setting
// packet classes, not MethodCalls.
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t endpointGetSettings(WebRequest& request, uint8_t* packet);
int32_t endpointSetSetting(WebRequest& request, uint8_t* packet);
int32_t endpointLinkSetting(WebRequest& request, uint8_t* packet);
int32_t endpointSetSettingLink(WebRequest& request, uint8_t* packet);
