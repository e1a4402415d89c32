// Files and stored lists: file details and tracks and a stored list, which
// the host sends as WebData packets after its reply; storing a list in
// chunks; starting a file copy.
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t fileDetailsHandler(WebRequest& request, uint8_t* packet);
int32_t fileTracksHandler(WebRequest& request, uint8_t* packet);
int32_t getListSettingHandler(WebRequest& request, uint8_t* packet);
int32_t setListSettingHandler(WebRequest& request, uint8_t* packet);
int32_t fileCopyHandler(WebRequest& request, uint8_t* packet);
