#include "hostlink/clink_packet.h"

#include <cstring>

void packetInit(uint8_t* packet, uint8_t packetClass)
{
    packet[kOffsetSync] = kSync;
    packet[kOffsetSource] = 0;
    packet[kOffsetTag] = 0;
    packet[kOffsetLength] = 1;
    packet[kOffsetClass] = packetClass;
    packet[kOffsetStatus] = 0;
}

bool appendByte(uint8_t* packet, uint8_t value)
{
    uint32_t offset = totalLength(packet);
    if (offset + 1 > kFieldLimit)
        return false;
    packet[offset] = value;
    packet[kOffsetLength] = static_cast<uint8_t>(packet[kOffsetLength] + 1);
    return true;
}

bool appendRawString(uint8_t* packet, const char* text)
{
    if (text == nullptr)
        return appendByte(packet, 0);
    uint32_t offset = totalLength(packet);
    size_t size = strlen(text) + 1;
    if (size > kFieldLimit || offset + size > kFieldLimit)
        return false;
    memcpy(packet + offset, text, size);
    packet[kOffsetLength] = static_cast<uint8_t>(packet[kOffsetLength] + size);
    return true;
}

void computeCheckBytes(uint8_t* packet)
{
    packet[kOffsetDestination] = 0;
    uint32_t covered = packet[kOffsetLength] + 3u;
    uint16_t sum1 = 0;
    uint16_t sum2 = 0;
    auto feed = [&](uint8_t b) {
        sum1 = static_cast<uint16_t>(sum1 + b);
        if (sum1 > 254)
            sum1 = static_cast<uint16_t>(sum1 - 255);
        sum2 = static_cast<uint16_t>(sum2 + sum1);
        if (sum2 > 254)
            sum2 = static_cast<uint16_t>(sum2 - 255);
    };
    for (uint32_t i = 0; i < covered; ++i)
        feed(packet[i]);
    uint16_t t = static_cast<uint16_t>(sum1 + sum2);
    if (t > 254)
        t = static_cast<uint16_t>(t - 255);
    uint8_t check0 = static_cast<uint8_t>(255 - t);
    packet[covered] = check0;
    feed(check0);
    packet[covered + 1] = static_cast<uint8_t>(255 - sum1);
}

uint32_t finalize(uint8_t* packet)
{
    packet[kOffsetLength] = static_cast<uint8_t>(packet[kOffsetLength] + 2);
    computeCheckBytes(packet);
    return totalLength(packet);
}

void readdress(uint8_t* packet, uint8_t sourceId, int recompute)
{
    packet[kOffsetSource] = sourceId;
    packet[kOffsetDestination] = 0;
    if (recompute == 1)
        computeCheckBytes(packet);
}

void makeReply(uint8_t* packet, ClinkStatus status)
{
    uint8_t destination = packet[kOffsetDestination];
    packet[kOffsetDestination] = packet[kOffsetSource];
    packet[kOffsetSource] = destination;
    packet[kOffsetClass] = static_cast<uint8_t>(PacketClass::Reply);
    packet[kOffsetStatus] = static_cast<uint8_t>(status);
    if (status != ClinkStatus::Ok) {
        packet[kOffsetBody] = 0;
        packet[kOffsetLength] = 3;
    } else {
        packet[kOffsetLength] = 2;
    }
}

uint8_t replyStatus(const uint8_t* packet)
{
    if (packet[kOffsetSync] != kSync || packet[kOffsetClass] != static_cast<uint8_t>(PacketClass::Reply) ||
        packet[kOffsetLength] < 4)
        return static_cast<uint8_t>(ClinkStatus::NoResponse);
    return packet[kOffsetStatus];
}
