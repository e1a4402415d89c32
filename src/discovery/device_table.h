// The units the forwarder can route to. A row's index is the unit's device
// id everywhere: row 0 is the local unit, row 1 the web front end, rows 2 to
// 127 the peers heard by heartbeat. Plain data: the request socket to a
// peer is the ZeroMQ room's, kept by row. Every row written or removed is
// reported to one observer, which keeps the host's mirror of the table.
#pragma once

#include <cstdint>

constexpr int32_t kDeviceRows = 128;
constexpr int32_t kDeviceFirstPeerRow = 2;
constexpr uint32_t kDeviceNameSize = 32;
// Aging passes without a heartbeat that a peer survives; the next one removes it.
constexpr int32_t kDeviceMaxMissedBeats = 4;

constexpr const char* kDeviceLocalName = "KEX_DEV";
constexpr const char* kDeviceWebName = "KEX_CGI_DEV";

struct DeviceEntry {
    char name[kDeviceNameSize + 1];     // display name, empty until the unit's host names it
    char hostName[kDeviceNameSize + 1]; // the key of lookups and the envelope names
    uint32_t ipAddress;                 // first octet most significant
    uint64_t macAddress;                // first octet in bits 40..47; 0: a free row, no unit in it
    int32_t missedBeats;
};

using DeviceObserver = void (*)(int32_t index, const DeviceEntry& entry, bool online);

struct DeviceTable {
    int32_t count; // one past the highest row in use; rows below may be holes
    DeviceEntry rows[kDeviceRows];
    DeviceObserver observer;
    bool localReady; // row 0 has been written
};

// The process's one table.
DeviceTable& deviceTable();

// Writes the two fixed rows; does nothing once an observer is installed.
void deviceTableInit(DeviceTable& table);
void deviceTableSetObserver(DeviceTable& table, DeviceObserver observer);

int32_t deviceTableCount(const DeviceTable& table);
// A peer row that no unit holds (its MAC is 0: never written, or cleared
// when its unit went) is free: no such unit for deviceTableHostNameAt and
// deviceTableAddressAt, and no socket is ever opened to it. A unit whose
// host has not named it yet (empty name) holds its row like any other.
// nullptr for an index outside 0..count-1.
const char* deviceTableNameAt(const DeviceTable& table, int32_t index);
// nullptr also for a free row.
const char* deviceTableHostNameAt(const DeviceTable& table, int32_t index);
// The row's IPv4 address (first octet most significant); 0 for a free row
// and for an index outside 0..count-1.
uint32_t deviceTableAddressAt(const DeviceTable& table, int32_t index);
// The first peer row with this host name, -1 for none or an empty text.
int32_t deviceTableFindByHostName(const DeviceTable& table, const char* hostName);
// A peer row (2..count-1) that a unit holds.
bool deviceTableIsPeer(const DeviceTable& table, int32_t index);

// A heartbeat heard; true when a row was written.
bool deviceTableOnHeartbeat(DeviceTable& table, const char* name, const char* hostName, uint32_t ipAddress,
                            uint64_t macAddress);
// The local unit's identity; true when row 0 was written.
bool deviceTableSetLocal(DeviceTable& table, const char* name, const char* hostName, uint32_t ipAddress,
                         uint64_t macAddress, bool force);
// Once a second: a peer silent for five passes is removed.
void deviceTableAge(DeviceTable& table);
bool deviceTableLocalReady(const DeviceTable& table);

// Test hooks: exported for the tests; no other room calls these.
void deviceTableRemove(DeviceTable& table, int32_t index);
// The process's table back to its state before start-up (empty, no observer).
void deviceTableReset();
