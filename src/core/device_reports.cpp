#include "core/device_reports.h"

#include "core/host_line.h"
#include "core/peer_routing.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "netadmin/network_config.h"

namespace {

// The method calls are built here and written at once.
uint8_t reportPacket[kPacketMaxSize];

void dumpDeviceTable()
{
    const DeviceTable& table = deviceTable();
    for (int32_t i = 0; i < deviceTableCount(table); ++i) {
        if (i == 1)
            continue;
        logLine('i', "DEVTBL %02d - %-24s\n", i, deviceTableNameAt(table, i));
    }
}

} // namespace

void deviceReportChange(int32_t index, const DeviceEntry& entry, bool online)
{
    peerRowChanged(index);

    uint8_t* packet = reportPacket;
    if (online) {
        if (fieldBeginMethodCall(packet, host::kNetworkManager, host::kDeviceOnline, 5) &&
            fieldAppendString(packet, entry.name) &&
            fieldAppendNumber(packet, static_cast<uint32_t>(index), TypeCode::Int) &&
            fieldAppendString(packet, entry.hostName) &&
            fieldAppendNumber(packet, entry.ipAddress, TypeCode::Ulong) &&
            fieldAppendNumber(packet, entry.macAddress, TypeCode::Ulonglong))
            hostLineWrite(packet, packetFinalize(packet));
        // The host asks for the unit's addresses again after each change.
        networkRequestAddressReport();
    } else if (index > 0) {
        logLine('i', "KEX REMOVE node %d %s\n", index, entry.name);
        if (fieldBeginMethodCall(packet, host::kNetworkManager, host::kDeviceOffline, 2) &&
            fieldAppendString(packet, entry.name) &&
            fieldAppendNumber(packet, static_cast<uint32_t>(index), TypeCode::Int))
            hostLineWrite(packet, packetFinalize(packet));
    }
    dumpDeviceTable();
}
