/*
 * Builds host-link frames in place: packetInit starts a header, the append calls add bytes at the
 * offset the length byte points to, and packetFinalize reserves the two check bytes and fills
 * them. packetReaddress and packetMakeReply rewrite the header of an existing frame; after either,
 * the check bytes must be computed again.
 */
#include "hostlink/clink_packet.h"

#include <cstring>

void packetInit(uint8_t* packet, uint8_t packetClass)
{
    packet[kPacketOffsetSync] = kPacketSync;
    packet[kPacketOffsetSource] = 0;
    packet[kPacketOffsetTag] = 0;
    // Length 1 counts only the class byte, so the next free offset is 6 and the first append lands
    // on the status byte.
    packet[kPacketOffsetLength] = 1;
    packet[kPacketOffsetClass] = packetClass;
    packet[kPacketOffsetStatus] = 0;
}

bool packetAppendByte(uint8_t* packet, uint8_t value)
{
    uint32_t offset = packetTotalLength(packet);
    if (offset + 1 > kPacketFieldLimit)
        return false;
    packet[offset] = value;
    packet[kPacketOffsetLength] = static_cast<uint8_t>(packet[kPacketOffsetLength] + 1);
    return true;
}

bool packetAppendRawString(uint8_t* packet, const char* text)
{
    if (text == nullptr)
        return packetAppendByte(packet, 0);
    uint32_t offset = packetTotalLength(packet);
    size_t size = strlen(text) + 1;
    // The first test keeps offset + size from wrapping for very long strings; size counts the
    // terminating zero.
    if (size > kPacketFieldLimit || offset + size > kPacketFieldLimit)
        return false;
    memcpy(packet + offset, text, size);
    packet[kPacketOffsetLength] = static_cast<uint8_t>(packet[kPacketOffsetLength] + size);
    return true;
}

void packetComputeCheckBytes(uint8_t* packet)
{
    // The sums are taken with destination 0, so a frame still checks after its destination is
    // changed back to 0.
    packet[kPacketOffsetDestination] = 0;
    // After finalize this is the body's end. For example, a length byte of 10 gives covered 13,
    // check bytes at 13 and 14, and a total of 15.
    uint32_t covered = packet[kPacketOffsetLength] + 3u;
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
    // The two check bytes are chosen so that a receiver running both sums over the whole frame
    // ends at 0 for each.
    uint8_t check0 = static_cast<uint8_t>(255 - t);
    packet[covered] = check0;
    feed(check0);
    packet[covered + 1] = static_cast<uint8_t>(255 - sum1);
}

uint32_t packetFinalize(uint8_t* packet)
{
    packet[kPacketOffsetLength] = static_cast<uint8_t>(packet[kPacketOffsetLength] + 2);
    packetComputeCheckBytes(packet);
    return packetTotalLength(packet);
}

void packetReaddress(uint8_t* packet, uint8_t sourceId)
{
    packet[kPacketOffsetSource] = sourceId;
    packet[kPacketOffsetDestination] = 0;
}

void packetMakeReply(uint8_t* packet, ClinkStatus status)
{
    uint8_t destination = packet[kPacketOffsetDestination];
    packet[kPacketOffsetDestination] = packet[kPacketOffsetSource];
    packet[kPacketOffsetSource] = destination;
    packet[kPacketOffsetClass] = static_cast<uint8_t>(PacketClass::Reply);
    packet[kPacketOffsetStatus] = static_cast<uint8_t>(status);
    if (status != ClinkStatus::Ok) {
        packet[kPacketOffsetBody] = 0;
        // A failed reply keeps one zero body byte, so it is one byte longer than an Ok reply.
        packet[kPacketOffsetLength] = 3;
    } else {
        packet[kPacketOffsetLength] = 2;
    }
}

uint8_t packetReplyStatus(const uint8_t* packet)
{
    // A finalized reply has a length byte of at least 4: the class, the status and the two check
    // bytes.
    if (packet[kPacketOffsetSync] != kPacketSync ||
        packet[kPacketOffsetClass] != static_cast<uint8_t>(PacketClass::Reply) || packet[kPacketOffsetLength] < 4)
        return static_cast<uint8_t>(ClinkStatus::NoResponse);
    return packet[kPacketOffsetStatus];
}
