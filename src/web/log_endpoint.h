// /brambleworks/log: the unit's recent log lines, from the ring the log keeps
// whatever outputs are open, as JSON; nothing is asked of the host.
//   /brambleworks/log           the newest lines that fit the page, oldest first
//   /brambleworks/log?after=N   the lines after line N, as many as fit
#pragma once

#include <cstdint>

#include "web/web_request.h"

int32_t endpointLog(WebRequest& request, uint8_t* packet);
