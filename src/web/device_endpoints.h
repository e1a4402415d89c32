// The units the host knows, one row per unit, and the call of any host
// method spelled in the URL.
#pragma once

#include <cstdint>

struct DeviceEndpointsState {
    // The device count of the /devtbl request in progress.
    int32_t deviceCount;
    // Whether a row has been written to the page yet.
    bool anyRow;
};

DeviceEndpointsState& deviceEndpointsState();

int32_t devtblHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t invokeHandler(int32_t step, uint8_t* packet, char* parameters);
