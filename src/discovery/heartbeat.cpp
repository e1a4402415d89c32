#include "discovery/heartbeat.h"

#include <arpa/inet.h>
#include <cstdio>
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
    McastEndpoint socket;
    uint8_t outgoing[kHeartbeatBufferBytes];
    uint8_t incoming[kHeartbeatBufferBytes];
    uint32_t localSubnet;
    // Successful openings so far: a socket opened again may get the same descriptor number.
    uint32_t openings;
    // The failure of opening last reported; an opening that fails the same
    // way again, a second later, says nothing more.
    McastFailure reported;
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

// Length of the text at start when its NUL lies before limit; -1 when it does not.
int64_t terminatedLength(const uint8_t* datagram, size_t start, size_t limit)
{
    if (start >= limit)
        return -1;
    const void* nul = memchr(datagram + start, 0, limit - start);
    return nul ? static_cast<const uint8_t*>(nul) - (datagram + start) : -1;
}

// ip in network byte order.
void openSocket(uint32_t ip)
{
    if (mcastOpen(heartbeat.socket, kHeartbeatGroup, kHeartbeatPort, McastRole::Receiver, ip) >= 0) {
        heartbeat.openings += 1;
        heartbeat.reported = McastFailure::None;
        return;
    }
    if (heartbeat.socket.failure != heartbeat.reported)
        fputs(mcastFailureLine(heartbeat.socket.failure), stderr);
    heartbeat.reported = heartbeat.socket.failure;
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
        if (heartbeat.socket.descriptor >= 0)
            mcastClose(heartbeat.socket);
        // A new address is a new start: its failures are worth a line again.
        heartbeat.reported = McastFailure::None;
        if (ipNumber != 0 && maskNumber != 0)
            openSocket(ip);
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
    // A socket that could not be opened for the address the unit has is
    // tried again each second, until it opens or the address goes.
    uint32_t ip = getLe32(out + kOffsetIp);
    if (heartbeat.socket.descriptor < 0 && ip != 0 && getLe32(out + kOffsetMask) != 0)
        openSocket(htonl(ip));
    uint32_t length = getLe32(out + kOffsetLength);
    if (heartbeat.socket.descriptor < 0 || getLe32(out + kOffsetMagic) != kHeartbeatMagic || length == 0)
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
    // The fixed part must have arrived before any of it is read. Both names
    // must end within the bytes declared and received: a name cut short
    // would make a row whose replies never match. A MAC of 0 marks a free
    // row: a unit with it could never be told from one, nor aged out.
    uint32_t length = received >= kHeartbeatFixedBytes ? getLe32(datagram + kOffsetLength) : 0;
    size_t limit = length < received ? length : received;
    int64_t n = terminatedLength(datagram, kOffsetName, limit);
    int64_t h = n < 0 ? -1 : terminatedLength(datagram, kOffsetName + static_cast<size_t>(n) + 1, limit);
    if (received < kHeartbeatFixedBytes || getLe32(datagram + kOffsetMagic) != kHeartbeatMagic ||
        length <= kHeartbeatFixedBytes || length >= kHeartbeatBufferBytes || getLe64(datagram + kOffsetMac) == 0 ||
        h < 0) {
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

    if (n > kDeviceNameSize || h > kDeviceNameSize)
        return;
    char name[kDeviceNameSize + 1];
    char hostName[kDeviceNameSize + 1];
    memcpy(name, datagram + kOffsetName, static_cast<size_t>(n) + 1);
    memcpy(hostName, datagram + kOffsetName + n + 1, static_cast<size_t>(h) + 1);
    uint64_t mac = getLe64(datagram + kOffsetMac);

    logLine('i', "Received heartbeat multicast: %s,%s, ip %lx, mask %lx, mac %llx\n", name, hostName,
            static_cast<unsigned long>(ip), static_cast<unsigned long>(mask), static_cast<unsigned long long>(mac));
    onHeartbeat(deviceTable(), name, hostName, ip, mac);
}

int heartbeatSocketFd() { return heartbeat.socket.descriptor; }

PollHandle heartbeatPollHandle() { return PollHandle{nullptr, heartbeatSocketFd(), heartbeat.openings}; }

void heartbeatClose() { mcastClose(heartbeat.socket); }

const uint8_t* heartbeatDatagram(uint32_t& length)
{
    length = getLe32(heartbeat.outgoing + kOffsetLength);
    return heartbeat.outgoing;
}

uint32_t heartbeatLocalSubnet() { return heartbeat.localSubnet; }
