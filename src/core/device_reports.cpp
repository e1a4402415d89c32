#include "core/device_reports.h"

#include "core/host_line.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "netadmin/network_config.h"
#include "peer/zmq_transport.h"

namespace {

struct DeviceReports {
    // The method calls are built here and written at once.
    uint8_t packet[kPacketMaxSize];
    // Row 0's address as last reported: the unit's own.
    uint32_t localAddress;
};

DeviceReports reports{};

void reportOnline(int32_t index, const DeviceEntry& entry)
{
    uint8_t* packet = reports.packet;
    if (fieldBeginMethodCall(packet, host::kNetworkManager, host::kDeviceOnline, 5) &&
        fieldAppendString(packet, entry.name) &&
        fieldAppendNumber(packet, static_cast<uint32_t>(index), TypeCode::Int) &&
        fieldAppendString(packet, entry.hostName) &&
        fieldAppendNumber(packet, entry.ipAddress, TypeCode::Ulong) &&
        fieldAppendNumber(packet, entry.macAddress, TypeCode::Ulonglong))
        hostLineWrite(packet, packetFinalize(packet));
}

// A report of a peer row comes when its unit arrived, changed (name, host
// name, address) or went: a socket the row had reached the unit as it was.
// When the unit's own address changed, every connection to a peer came
// from the old address and is dead: the first request on each would end
// with NoResponse.
void letGoOfSockets(int32_t index, const DeviceEntry& entry)
{
    if (index >= kDeviceFirstPeerRow) {
        zmqClientClose(index);
    } else if (index == 0 && entry.ipAddress != reports.localAddress) {
        reports.localAddress = entry.ipAddress;
        zmqCloseClients();
    }
}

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

void deviceReportsReset() { reports = DeviceReports{}; }

void deviceReportChange(int32_t index, const DeviceEntry& entry, bool online)
{
    letGoOfSockets(index, entry);

    uint8_t* packet = reports.packet;
    if (online) {
        reportOnline(index, entry);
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

void deviceReportAll()
{
    const DeviceTable& table = deviceTable();
    if (deviceTableCount(table) > 0)
        reportOnline(0, table.rows[0]);
    for (int32_t i = kDeviceFirstPeerRow; i < deviceTableCount(table); ++i)
        if (deviceTableIsPeer(table, i))
            reportOnline(i, table.rows[i]);
}
