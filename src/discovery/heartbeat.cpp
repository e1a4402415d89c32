#include "discovery/heartbeat.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "discovery/device_table.h"
#include "log/log_channel.h"
#include "log/mcast.h"
#include "platform/little_endian.h"
#include "platform/text_copy.h"

namespace {

// Offsets in the datagram.
constexpr uint32_t kDatagramMagic = 0;
constexpr uint32_t kDatagramLength = 4;
constexpr uint32_t kDatagramIp = 8;
constexpr uint32_t kDatagramMask = 12;
constexpr uint32_t kDatagramMac = 16;
constexpr uint32_t kDatagramName = 24;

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

// The datagram's fields but the MAC are 32 bits wide.
uint32_t wordAt(const uint8_t* bytes) { return static_cast<uint32_t>(littleEndianRead(bytes, 4)); }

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

    if (ipNumber != wordAt(out + kDatagramIp) || maskNumber != wordAt(out + kDatagramMask)) {
        if (heartbeat.socket.descriptor >= 0)
            mcastClose(heartbeat.socket);
        // A new address is a new start: its failures are worth a line again.
        heartbeat.reported = McastFailure::None;
        if (ipNumber != 0 && maskNumber != 0)
            openSocket(ip);
    }

    // Without an address or a host name the unit has nothing to announce,
    // though it still listens while its socket is open.
    littleEndianWrite(out + kDatagramMagic, ipNumber != 0 && maskNumber != 0 && h != 0 ? kHeartbeatMagic : 0, 4);
    littleEndianWrite(out + kDatagramLength, static_cast<uint32_t>(26 + n + h), 4);
    littleEndianWrite(out + kDatagramIp, ipNumber, 4);
    littleEndianWrite(out + kDatagramMask, maskNumber, 4);
    littleEndianWrite(out + kDatagramMac, mac, 8);
    char* storedName = reinterpret_cast<char*>(out + kDatagramName);
    textCopy(storedName, n + 1, name);
    char* storedHostName = storedName + n + 1;
    textCopy(storedHostName, h + 1, hostName);

    logLine('i', "MCAST Create %s,%s, ip %lx, mask %lx, mac %llx\n", storedName, storedHostName,
            static_cast<unsigned long>(ipNumber), static_cast<unsigned long>(maskNumber),
            static_cast<unsigned long long>(mac));

    // A new subnet means new neighbours: row 0 is told to the host again.
    uint32_t subnet = ipNumber & maskNumber;
    deviceTableSetLocal(deviceTable(), storedName, storedHostName, ipNumber, mac, subnet != heartbeat.localSubnet);
    heartbeat.localSubnet = subnet;
}

void heartbeatSend()
{
    const uint8_t* out = heartbeat.outgoing;
    // A socket that could not be opened for the address the unit has is
    // tried again each second, until it opens or the address goes.
    uint32_t ip = wordAt(out + kDatagramIp);
    if (heartbeat.socket.descriptor < 0 && ip != 0 && wordAt(out + kDatagramMask) != 0)
        openSocket(htonl(ip));
    uint32_t length = wordAt(out + kDatagramLength);
    if (heartbeat.socket.descriptor < 0 || wordAt(out + kDatagramMagic) != kHeartbeatMagic || length == 0)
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
    heartbeatHandleDatagram(heartbeat.incoming, static_cast<size_t>(received));
}

void heartbeatHandleDatagram(const uint8_t* datagram, size_t received)
{
    // The fixed part must have arrived before any of it is read. Both names
    // must end within the bytes declared and received: a name cut short
    // would make a row whose replies never match. A MAC of 0 marks a free
    // row: a unit with it could never be told from one, nor aged out.
    uint32_t length = received >= kHeartbeatFixedBytes ? wordAt(datagram + kDatagramLength) : 0;
    size_t limit = length < received ? length : received;
    int64_t n = terminatedLength(datagram, kDatagramName, limit);
    int64_t h = n < 0 ? -1 : terminatedLength(datagram, kDatagramName + static_cast<size_t>(n) + 1, limit);
    if (received < kHeartbeatFixedBytes || wordAt(datagram + kDatagramMagic) != kHeartbeatMagic ||
        length <= kHeartbeatFixedBytes || length >= kHeartbeatBufferBytes ||
        littleEndianRead(datagram + kDatagramMac, 8) == 0 || h < 0) {
        logLine('r', "Received an invalid heartbeat multicast packet\n");
        return;
    }
    if (heartbeat.localSubnet == 0) {
        logLine('i', "Heartbeat ignored because local subnet unknown\n");
        return;
    }
    uint32_t ip = wordAt(datagram + kDatagramIp);
    uint32_t mask = wordAt(datagram + kDatagramMask);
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
    textCopy(name, sizeof name, reinterpret_cast<const char*>(datagram + kDatagramName));
    textCopy(hostName, sizeof hostName, reinterpret_cast<const char*>(datagram + kDatagramName + n + 1));
    uint64_t mac = littleEndianRead(datagram + kDatagramMac, 8);

    logLine('i', "Received heartbeat multicast: %s,%s, ip %lx, mask %lx, mac %llx\n", name, hostName,
            static_cast<unsigned long>(ip), static_cast<unsigned long>(mask), static_cast<unsigned long long>(mac));
    deviceTableOnHeartbeat(deviceTable(), name, hostName, ip, mac);
}

int heartbeatSocketFd() { return heartbeat.socket.descriptor; }

PollHandle heartbeatPollHandle() { return PollHandle{nullptr, heartbeatSocketFd(), heartbeat.openings}; }

void heartbeatClose() { mcastClose(heartbeat.socket); }

const uint8_t* heartbeatDatagram(uint32_t& length)
{
    length = wordAt(heartbeat.outgoing + kDatagramLength);
    return heartbeat.outgoing;
}

uint32_t heartbeatLocalSubnet() { return heartbeat.localSubnet; }
