// The device table's observer: keeps the host's mirror of the table
// (deviceOnline, deviceOffline) and, since every report of a row comes with
// the row's socket closed or about to be, lets a peer request that waits on
// that socket go.
#pragma once

#include <cstdint>

#include "discovery/device_table.h"

void deviceReportChange(int32_t index, const DeviceEntry& entry, bool online);
