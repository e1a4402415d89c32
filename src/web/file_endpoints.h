// Files and stored lists: file details and tracks and a stored list, which
// the host sends as WebData packets after its reply; storing a list in
// chunks; starting a file copy.
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t endpointFileDetails(WebRequest& request, uint8_t* packet);
int32_t endpointFileTracks(WebRequest& request, uint8_t* packet);
int32_t endpointGetListSetting(WebRequest& request, uint8_t* packet);
int32_t endpointSetListSetting(WebRequest& request, uint8_t* packet);
int32_t endpointFileCopy(WebRequest& request, uint8_t* packet);
