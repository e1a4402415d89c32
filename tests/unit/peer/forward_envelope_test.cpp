/*
 * Tests the layout of the peer forwarding envelope in a kPeerBufferBytes buffer. The header holds
 * a 'B','W' marker, a kind byte at offset 2, a zero at 3 and a little-endian length at 4 and 5.
 * Bytes 6 and 7 are left alone by init. A 32-byte destination name starts at 8 and a 32-byte
 * source name at 40, and the packet area begins at 72. The stored length counts the 72 header
 * bytes, so the packet length is the stored value minus 72.
 */
#include "peer/forward_envelope.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ForwardEnvelope, InitKeepsOldNamesAndReservedBytes)
{
    uint8_t message[kPeerBufferBytes];
    memset(message, 0xEE, sizeof message);
    envelopeSetDestination(message, "bwkex-0a0b0c");
    envelopeSetSource(message, "bwkex-010203");
    // Init runs after the names are set, to show that it rewrites only the header fields and keeps
    // the names and bytes 6 and 7.
    envelopeInit(message, 3);
    EXPECT_EQ(message[0], 'B');
    EXPECT_EQ(message[1], 'W');
    EXPECT_EQ(envelopeKind(message), 3);
    EXPECT_EQ(message[3], 0);
    EXPECT_EQ(envelopeMessageLength(message), 0);
    // The stored length is 0, so the packet length is 0 − 72 = −72.
    EXPECT_EQ(envelopePacketLength(message), -72);
    EXPECT_EQ(message[6], 0xEE);
    EXPECT_EQ(message[7], 0xEE);
    char name[kEnvelopeNameSize + 1];
    envelopeSourceName(message, name);
    EXPECT_STREQ(name, "bwkex-010203");
    envelopeCopyName(name, message + kEnvelopeOffsetDestination);
    EXPECT_STREQ(name, "bwkex-0a0b0c");
}

TEST(ForwardEnvelope, LengthsAreLittleEndian)
{
    struct Case {
        uint32_t packet;
        uint8_t low, high;
    } cases[] = {{10, 0x52, 0x00}, {260, 0x4C, 0x01}, {0, 0x48, 0x00}};
    for (const Case& c : cases) {
        uint8_t message[kPeerBufferBytes] = {};
        envelopeInit(message, 1);
        envelopeSetPacketLength(message, c.packet);
        EXPECT_EQ(message[4], c.low) << c.packet;
        EXPECT_EQ(message[5], c.high) << c.packet;
        EXPECT_EQ(envelopePacketLength(message), static_cast<int32_t>(c.packet));
    }
}

TEST(ForwardEnvelope, NamesFillTheirFieldsAndStayInThem)
{
    uint8_t message[kPeerBufferBytes] = {};
    // Filling with 0x55 makes any byte the setters do not write stand out.
    memset(message, 0x55, sizeof message);
    envelopeSetDestination(message, "bwkex-0a0b0c");
    EXPECT_EQ(message[20], 0); // the NUL after 12 characters
    envelopeSetSource(message, "bwkex-0a0b0c");
    EXPECT_EQ(message[52], 0);

    const char* long40 = "0123456789012345678901234567890123456789";
    // A 40-character name is cut to the 32-byte field with no terminator, and nothing is written
    // past offset 71.
    envelopeSetSource(message, long40);
    EXPECT_EQ(message[71], '1'); // 32 characters, no terminator
    EXPECT_EQ(message[72], 0x55); // the packet area is untouched
    char name[kEnvelopeNameSize + 1];
    // The name buffer has one byte more than the field so that a full 32-character name still ends
    // with a terminator.
    envelopeSourceName(message, name);
    EXPECT_EQ(std::string(name), std::string(long40, 32));
}

} // namespace
