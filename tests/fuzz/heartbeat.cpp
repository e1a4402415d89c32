// Heartbeat datagrams: whatever arrives on the discovery group, handed to
// the daemon's own heartbeat handling and from there to the device table
// and its observer, which tells the host of every unit that comes and goes.
// Each datagram is copied into a block of exactly its size, so a read past
// what was received is a read past the block.
//
// Input: datagrams, each (selector, length low byte, length high byte,
// bytes); a length above 512, what the daemon receives at most, counts as 512.
//   selector bit 0   the table ages by one pass afterwards
//   selector bit 1   it ages by five passes: every unit not heard again goes
// The local unit is 10.77.0.10/24; the row sockets are never opened (there
// is no ZeroMQ context), so nothing is connected anywhere.
//
// What must hold: the table stays a table (a count within its rows, names
// within their fields, no MAC in two peer rows), and the host's picture of
// it, built only from the deviceOnline and deviceOffline calls it is sent,
// is the table.

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <string>

#include "core/device_reports.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "support/fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr const char* kLocalHost = "bwkex-00000a";
constexpr uint64_t kLocalMac = 0x0200007700AULL;

struct MirrorRow {
    std::string name;
    std::string hostName;
};
std::map<int32_t, MirrorRow> mirror;

// A typed field of a method call's arguments, read the way the host reads it.
struct Reader {
    const Bytes& frame;
    size_t at;
    bool ok = true;
    size_t end() const { return frame.size() - 2; }
    const uint8_t* field(uint8_t type)
    {
        if (!ok || at + 2 > end() || frame[at] != type || at + 2 + frame[at + 1] > end()) {
            ok = false;
            return nullptr;
        }
        const uint8_t* value = frame.data() + at + 2;
        at += 2 + frame[at + 1];
        return value;
    }
    std::string text()
    {
        size_t length = at + 1 < end() ? frame[at + 1] : 0;
        const uint8_t* value = field(10);
        if (value == nullptr || length == 0 || value[length - 1] != 0) {
            ok = false;
            return "";
        }
        return std::string(reinterpret_cast<const char*>(value));
    }
    int32_t number()
    {
        const uint8_t* value = field(5);
        if (value == nullptr)
            return -1;
        return static_cast<int32_t>(value[0] | value[1] << 8 | value[2] << 16 | uint32_t{value[3]} << 24);
    }
};

// Follows what the host was told, in order.
void followHost()
{
    for (const Bytes& frame : fuzz::hostReceived()) {
        if (frame[5] != 18)
            continue;
        Reader r{frame, 7};
        std::string object = r.text();
        std::string method = r.text();
        r.at += 2; // argument marker and count
        if (method == "deviceOnline(QString,int,QString,ulong,quint64)") {
            std::string name = r.text();
            int32_t index = r.number();
            std::string hostName = r.text();
            if (!r.ok)
                fuzz::fail("the host was sent a deviceOnline it cannot read");
            mirror[index] = MirrorRow{name, hostName};
        } else if (method == "deviceOffline(QString,int)") {
            std::string name = r.text();
            int32_t index = r.number();
            if (!r.ok || mirror.count(index) == 0 || mirror[index].name != name)
                fuzz::fail("the host was sent a deviceOffline for a unit it was never told of");
            mirror.erase(index);
        }
    }
    fuzz::clearHostReceived();
}

bool written(const DeviceEntry& row)
{
    return row.name[0] != 0 || row.hostName[0] != 0 || row.ipAddress != 0 || row.macAddress != 0;
}

void checkTable()
{
    const DeviceTable& table = deviceTable();
    if (table.count < kDeviceFirstPeerRow || table.count > kDeviceRows)
        fuzz::fail("the table counts %d rows", table.count);
    std::map<uint64_t, int32_t> macs;
    for (int32_t i = 0; i < kDeviceRows; ++i) {
        const DeviceEntry& row = table.rows[i];
        if (strnlen(row.name, sizeof row.name) > kDeviceNameSize ||
            strnlen(row.hostName, sizeof row.hostName) > kDeviceNameSize)
            fuzz::fail("row %d holds a name longer than its field", i);
        if (i < kDeviceFirstPeerRow)
            continue;
        auto seen = mirror.find(i);
        if (i >= table.count) {
            if (written(row) || seen != mirror.end())
                fuzz::fail("row %d beyond the count %d is in use or known to the host", i, table.count);
            continue;
        }
        // A row of a unit without a name counts as free, and the next new
        // unit takes it over; the host learns of that from the new unit's
        // deviceOnline for the same index.
        if (seen == mirror.end()) {
            if (written(row))
                fuzz::fail("row %d is in use but the host was never told", i);
            continue;
        }
        if (seen->second.name != row.name || seen->second.hostName != row.hostName)
            fuzz::fail("the host's picture of row %d is not the row", i);
        if (row.macAddress == 0)
            continue;
        if (macs.count(row.macAddress))
            fuzz::fail("rows %d and %d hold the same MAC", macs[row.macAddress], i);
        macs[row.macAddress] = i;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::joinRooms();
    heartbeatReset();
    // The local subnet becomes known; the socket it tries to open on an
    // address this machine does not have is of no matter here.
    heartbeatConfigure("Local", kLocalHost, inet_addr("10.77.0.10"), inet_addr("255.255.255.0"), kLocalMac);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DeviceTable& table = deviceTable();
    table = DeviceTable{};
    deviceTableInit(table);
    deviceTableSetObserver(table, deviceReportChange);
    mirror.clear();
    fuzz::clearHostReceived();
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t selector = data[at];
        size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
        if (length > kHeartbeatBufferBytes)
            length = kHeartbeatBufferBytes;
        at += 3;
        size_t available = size - at < length ? size - at : length;
        uint8_t* datagram = new uint8_t[available ? available : 1];
        memcpy(datagram, data + at, available);
        at += available;
        heartbeatHandleDatagram(datagram, available);
        delete[] datagram;
        int passes = (selector & 2) ? 5 : (selector & 1);
        for (int i = 0; i < passes; ++i)
            deviceTableAge(table);
        followHost();
        checkTable();
    }
    fuzz::takeStdout();
    return 0;
}
