// The device table's observer: keeps the host's mirror of the table
// (deviceOnline, deviceOffline), and lets go of the request socket of every
// row whose unit changed or went, and of every row's when the unit's own
// address changed (their connections came from the old one). Also tells a
// host that starts again the whole table at once.
#pragma once

#include <cstdint>

#include "discovery/device_table.h"

void deviceReportChange(int32_t index, const DeviceEntry& entry, bool online);
// deviceOnline for row 0 and for every row a unit holds, in row order, with
// no table dump in the log: a host that (re)started rebuilds its mirror.
void deviceReportAll();

// Test hooks: exported for the tests; no other room calls these.
// Back to the state before start-up.
void deviceReportsReset();
