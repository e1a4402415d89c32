#include "discovery/device_table.h"

#include <cstring>

#include "log/log_channel.h"
#include "platform/text_copy.h"

namespace {

DeviceTable table{};

bool sameText(const char* stored, const char* text)
{
    return strncmp(stored, text ? text : "", kDeviceNameSize) == 0;
}

int32_t findByMac(const DeviceTable& t, uint64_t mac)
{
    for (int32_t i = kDeviceFirstPeerRow; i < t.count; ++i)
        if (t.rows[i].macAddress == mac)
            return i;
    return -1;
}

bool writeRow(DeviceTable& t, int32_t index, const char* name, const char* hostName, uint32_t ip, uint64_t mac)
{
    if (index < 0 || index >= kDeviceRows)
        return false;
    DeviceEntry& row = t.rows[index];
    textCopy(row.name, sizeof row.name, name);
    textCopy(row.hostName, sizeof row.hostName, hostName);
    row.ipAddress = ip;
    row.macAddress = mac;
    row.missedBeats = 0;
    if (t.count <= index)
        t.count = index + 1;
    if (index == 0)
        t.localReady = true;
    if (t.observer)
        t.observer(index, row, true);
    return true;
}

// A peer row that no unit holds: never written, or cleared when its unit
// went. It is no unit to talk to: its address is 0.0.0.0, where a socket
// would reach this unit's own server.
bool isFreeRow(const DeviceTable& t, int32_t index)
{
    return index >= kDeviceFirstPeerRow && t.rows[index].macAddress == 0;
}

} // namespace

DeviceTable& deviceTable() { return table; }

void deviceTableReset() { table = DeviceTable{}; }

void deviceTableInit(DeviceTable& t)
{
    if (t.observer)
        return;
    logLine('i', "Init device table\n");
    t.count = 2;
    writeRow(t, 0, kDeviceLocalName, kDeviceLocalName, 0, 0);
    writeRow(t, 1, kDeviceWebName, kDeviceWebName, 0, 0);
}

void deviceTableSetObserver(DeviceTable& t, DeviceObserver observer) { t.observer = observer; }

int32_t deviceTableCount(const DeviceTable& t) { return t.count; }

const char* deviceTableNameAt(const DeviceTable& t, int32_t index)
{
    return index >= 0 && index < t.count ? t.rows[index].name : nullptr;
}

const char* deviceTableHostNameAt(const DeviceTable& t, int32_t index)
{
    return index >= 0 && index < t.count && !isFreeRow(t, index) ? t.rows[index].hostName : nullptr;
}

uint32_t deviceTableAddressAt(const DeviceTable& t, int32_t index)
{
    return index >= 0 && index < t.count && !isFreeRow(t, index) ? t.rows[index].ipAddress : 0;
}

int32_t deviceTableFindByHostName(const DeviceTable& t, const char* hostName)
{
    if (hostName == nullptr || hostName[0] == 0)
        return -1;
    for (int32_t i = kDeviceFirstPeerRow; i < t.count; ++i)
        if (sameText(t.rows[i].hostName, hostName))
            return i;
    return -1;
}

bool deviceTableIsPeer(const DeviceTable& t, int32_t index)
{
    return index >= kDeviceFirstPeerRow && index < t.count && !isFreeRow(t, index);
}

bool deviceTableOnHeartbeat(DeviceTable& t, const char* name, const char* hostName, uint32_t ipAddress,
                            uint64_t macAddress)
{
    // MAC 0 marks a free row: no unit can be it.
    if (macAddress == 0)
        return false;
    int32_t found = findByMac(t, macAddress);
    if (found < 0) {
        // A row is free only when no unit holds it. A unit whose host has
        // not named it yet beats with an empty name (every unit does at a
        // studio's power-up) and keeps its row all the same.
        for (int32_t i = kDeviceFirstPeerRow; i < t.count; ++i) {
            if (isFreeRow(t, i))
                return writeRow(t, i, name, hostName, ipAddress, macAddress);
        }
        if (t.count < kDeviceRows)
            return writeRow(t, t.count, name, hostName, ipAddress, macAddress);
        return false; // full: the unit is tried again at its next heartbeat
    }
    DeviceEntry& row = t.rows[found];
    row.missedBeats = 0;
    logLine('i', "%s hb level = 0\n", row.name);
    if (sameText(row.name, name) && sameText(row.hostName, hostName) && row.ipAddress == ipAddress &&
        row.macAddress == macAddress)
        return false;
    return writeRow(t, found, name, hostName, ipAddress, macAddress);
}

bool deviceTableSetLocal(DeviceTable& t, const char* name, const char* hostName, uint32_t ipAddress,
                         uint64_t macAddress, bool force)
{
    const DeviceEntry& row = t.rows[0];
    if (!force && sameText(row.name, name) && sameText(row.hostName, hostName) && row.ipAddress == ipAddress &&
        row.macAddress == macAddress)
        return false;
    return writeRow(t, 0, name, hostName, ipAddress, macAddress);
}

void deviceTableAge(DeviceTable& t)
{
    for (int32_t i = kDeviceFirstPeerRow; i < t.count; ++i) {
        DeviceEntry& row = t.rows[i];
        if (row.macAddress == 0)
            continue;
        row.missedBeats += 1;
        if (row.missedBeats > kDeviceMaxMissedBeats)
            deviceTableRemove(t, i);
    }
}

void deviceTableRemove(DeviceTable& t, int32_t index)
{
    if (index < kDeviceFirstPeerRow || index >= kDeviceRows)
        return;
    DeviceEntry& row = t.rows[index];
    if (t.observer)
        t.observer(index, row, false);
    row = DeviceEntry{};
    if (index + 1 == t.count)
        t.count -= 1;
}

bool deviceTableLocalReady(const DeviceTable& t) { return t.localReady; }
