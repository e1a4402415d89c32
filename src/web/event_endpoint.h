// The poll for what changed on the unit: the host's pending events as one
// flat JSON object.
#pragma once

#include <cstdint>

int32_t updateHandler(int32_t step, uint8_t* packet, char* parameters);

