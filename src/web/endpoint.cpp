/*
 * Helpers the web endpoints share: finishing a request packet for the host, pulling a string list
 * or a text from a host reply's first field, and reading a decimal cursor number.
 */
#include "web/endpoint.h"

#include "hostlink/clink_packet.h"

int32_t endpointSend(uint8_t* packet)
{
    packetReaddress(packet, kPacketWebId);
    return static_cast<int32_t>(packetFinalize(packet));
}

bool endpointReplyList(const uint8_t* packet, StringList& list)
{
    FieldView field{};
    if (!packetReplySucceeded(packet) || !fieldAt(packet, kPacketOffsetBody, field) ||
        field.type != fieldCode(TypeCode::ArrayStrings))
        return false;
    return fieldOpenStringList(field, list);
}

const char* endpointReplyText(const uint8_t* packet)
{
    if (!packetReplySucceeded(packet))
        return nullptr;
    uint32_t offset = kPacketOffsetBody;
    return fieldReadString(packet, offset);
}

uint64_t endpointCursorNumber(const char* text)
{
    uint64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        // Stops before n * 10 + digit would pass UINT64_MAX and returns the largest number instead
        // of a wrapped one.
        if (n > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        n = n * 10 + digit;
    }
    return n;
}
