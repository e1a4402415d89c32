#include "discovery/heartbeat.h"

#include <arpa/inet.h>
#include <cstring>

#include "discovery/device_table.h"
#include "log/log_channel.h"
#include "log/mcast.h"

namespace {

constexpr uint32_t kOffsetMagic = 0;
constexpr uint32_t kOffsetLength = 4;
constexpr uint32_t kOffsetIp = 8;
constexpr uint32_t kOffsetMask = 12;
constexpr uint32_t kOffsetMac = 16;
constexpr uint32_t kOffsetName = 24;

struct HeartbeatState {
    McastEndpoint socket; // descriptor 0: closed
    uint8_t outgoing[kHeartbeatBufferBytes];
    uint8_t incoming[kHeartbeatBufferBytes];
    uint32_t localSubnet;
};

HeartbeatState heartbeat{};

uint32_t getLe32(const uint8_t* bytes)
{
    return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

uint64_t getLe64(const uint8_t* bytes) { return getLe32(bytes) | (uint64_t{getLe32(bytes + 4)} << 32); }

void putLe32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void putLe64(uint8_t* bytes, uint64_t value)
{
    putLe32(bytes, static_cast<uint32_t>(value));
    putLe32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

// Length of the text at start, ending at its NUL or at limit, whichever comes first.
size_t textLength(const uint8_t* datagram, size_t start, size_t limit)
{
    if (start >= limit)
        return 0;
    const void* nul = memchr(datagram + start, 0, limit - start);
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - (datagram + start)) : limit - start;
}

} // namespace

void heartbeatReset() { heartbeat = HeartbeatState{}; }

void heartbeatConfigure(const char* name, const char* hostName, uint32_t ip, uint32_t mask, uint64_t mac)
{
    uint8_t* out = heartbeat.outgoing;
    uint32_t ipNumber = ntohl(ip);
    uint32_t maskNumber = ntohl(mask);
    size_t n = name ? strnlen(name, kDeviceNameSize) : 0;
    size_t h = hostName ? strnlen(hostName, kDeviceNameSize) : 0;

    if (ipNumber != getLe32(out + kOffsetIp) || maskNumber != getLe32(out + kOffsetMask)) {
        if (heartbeat.socket.descriptor > 0)
            mcastClose(heartbeat.socket);
        if (ipNumber != 0 && maskNumber != 0)
            mcastOpen(heartbeat.socket, kHeartbeatGroup, kHeartbeatPort, kMcastReceiver, ip);
    }

    // Without an address or a host name the unit has nothing to announce,
    // though it still listens while its socket is open.
    putLe32(out + kOffsetMagic, ipNumber != 0 && maskNumber != 0 && h != 0 ? kHeartbeatMagic : 0);
    putLe32(out + kOffsetLength, static_cast<uint32_t>(26 + n + h));
    putLe32(out + kOffsetIp, ipNumber);
    putLe32(out + kOffsetMask, maskNumber);
    putLe64(out + kOffsetMac, mac);
    char* storedName = reinterpret_cast<char*>(out + kOffsetName);
    memcpy(storedName, name ? name : "", n);
    storedName[n] = 0;
    char* storedHostName = storedName + n + 1;
    memcpy(storedHostName, hostName ? hostName : "", h);
    storedHostName[h] = 0;

    logLine('i', "MCAST Create %s,%s, ip %lx, mask %lx, mac %llx\n", storedName, storedHostName,
            static_cast<unsigned long>(ipNumber), static_cast<unsigned long>(maskNumber),
            static_cast<unsigned long long>(mac));

    // A new subnet means new neighbours: row 0 is told to the host again.
    uint32_t subnet = ipNumber & maskNumber;
    setLocal(deviceTable(), storedName, storedHostName, ipNumber, mac, subnet != heartbeat.localSubnet);
    heartbeat.localSubnet = subnet;
}

void heartbeatSend()
{
    const uint8_t* out = heartbeat.outgoing;
    uint32_t length = getLe32(out + kOffsetLength);
    if (heartbeat.socket.descriptor <= 0 || getLe32(out + kOffsetMagic) != kHeartbeatMagic || length == 0)
        return;
    if (mcastSend(heartbeat.socket, out, length) < 1)
        logLine('r', "Heartbeat multicast send failed\n");
}

void heartbeatReceive()
{
    ssize_t received = mcastReceive(heartbeat.socket, heartbeat.incoming, sizeof heartbeat.incoming);
    if (received < 1) {
        logLine('r', "Heartbeat multicast receive failed\n");
        return;
    }
    handleHeartbeat(heartbeat.incoming, static_cast<size_t>(received));
}

void handleHeartbeat(const uint8_t* datagram, size_t received)
{
    // The fixed part must have arrived before any of it is read.
    uint32_t length = received >= kHeartbeatFixedBytes ? getLe32(datagram + kOffsetLength) : 0;
    if (received < kHeartbeatFixedBytes || getLe32(datagram + kOffsetMagic) != kHeartbeatMagic ||
        length <= kHeartbeatFixedBytes || length >= kHeartbeatBufferBytes) {
        logLine('r', "Received an invalid heartbeat multicast packet\n");
        return;
    }
    if (heartbeat.localSubnet == 0) {
        logLine('i', "Heartbeat ignored because local subnet unknown\n");
        return;
    }
    uint32_t ip = getLe32(datagram + kOffsetIp);
    uint32_t mask = getLe32(datagram + kOffsetMask);
    uint32_t subnet = ip & mask;
    if (subnet != heartbeat.localSubnet) {
        logLine('i', "Heartbeat ignored because the source's subnet 0x%08lx is not same as local subnet 0x%08lx\n",
                static_cast<unsigned long>(subnet), static_cast<unsigned long>(heartbeat.localSubnet));
        return;
    }

    size_t limit = length < received ? length : received;
    size_t n = textLength(datagram, kOffsetName, limit);
    size_t hostStart = kOffsetName + n + 1;
    size_t h = textLength(datagram, hostStart, limit);
    if (n > kDeviceNameSize || h > kDeviceNameSize)
        return;
    char name[kDeviceNameSize + 1];
    char hostName[kDeviceNameSize + 1];
    memcpy(name, datagram + kOffsetName, n);
    name[n] = 0;
    if (h)
        memcpy(hostName, datagram + hostStart, h);
    hostName[h] = 0;
    uint64_t mac = getLe64(datagram + kOffsetMac);

    logLine('i', "Received heartbeat multicast: %s,%s, ip %lx, mask %lx, mac %llx\n", name, hostName,
            static_cast<unsigned long>(ip), static_cast<unsigned long>(mask), static_cast<unsigned long long>(mac));
    onHeartbeat(deviceTable(), name, hostName, ip, mac);
}

int heartbeatSocketFd() { return heartbeat.socket.descriptor > 0 ? heartbeat.socket.descriptor : -1; }

void heartbeatClose() { mcastClose(heartbeat.socket); }

const uint8_t* heartbeatDatagram(uint32_t& length)
{
    length = getLe32(heartbeat.outgoing + kOffsetLength);
    return heartbeat.outgoing;
}

uint32_t heartbeatLocalSubnet() { return heartbeat.localSubnet; }
