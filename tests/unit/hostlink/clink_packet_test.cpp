/*
 * Exercises the packet builder: packetInit writes the sync byte and a six-byte header, appends
 * grow the body, and packetFinalize sets the length byte and adds two check bytes, after which
 * checkBytesHold must pass. Byte 4 holds the frame size minus five, byte 1 the destination, byte 2
 * the source and byte 5 the class, and replies carry a status at byte 6. Edits made after
 * finalizing, such as packetReaddress, need packetComputeCheckBytes to run again.
 */
#include "hostlink/clink_packet.h"

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/codec.h"

namespace {

using codec::checkBytesHold;

// The check bytes come from running sums mod 255 over the seven bytes before them. sum1 ends at 80
// and sum2 at 107, so the first check byte is 255 - (80 + 107) mod 255 = 0x44 and the second is
// 255 - (80 + 0x44) mod 255 = 0x6B. The reply turns destination 1 into source 1 and addresses
// destination 0.
TEST(ClinkPacket, WorkedExampleReplyOk)
{
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, PacketClass::MethodCall);
    packet[1] = 1; // a request addressed to unit 1
    packet[2] = 0;
    packetMakeReply(packet, ClinkStatus::Ok);
    ASSERT_EQ(packetFinalize(packet), 9u);
    EXPECT_EQ(hex(bytesOf(packet, 9)), "5A 00 01 00 04 F0 00 44 6B");
}

TEST(ClinkPacket, InitThenFinalizeIsEightBytesToDestinationZero)
{
    uint8_t packet[kPacketMaxSize] = {};
    packet[1] = 0x77;
    packetInit(packet, 18);
    ASSERT_EQ(packetFinalize(packet), 8u);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4], 3);
    EXPECT_EQ(packet[5], 18);
    EXPECT_TRUE(checkBytesHold(packet, 8));
}

// A failure reply drops the request's body and keeps a length of 5: class 0xF0, status 7 and one
// zero byte, so the frame is 5 + 5 = 10 bytes.
TEST(ClinkPacket, FailureReplyIsTenBytes)
{
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 18);
    packet[1] = 9;
    packetAppendRawString(packet, "a long body that the reply drops");
    packetMakeReply(packet, ClinkStatus::Failure);
    ASSERT_EQ(packetFinalize(packet), 10u);
    EXPECT_EQ(packet[2], 9); // the request's destination becomes the source
    EXPECT_EQ(packet[4], 5);
    EXPECT_EQ(packet[5], 0xF0);
    EXPECT_EQ(packet[6], 7);
    EXPECT_EQ(packet[7], 0);
    EXPECT_TRUE(checkBytesHold(packet, 10));
}

// packetReplyStatus passes the status byte through only for sync 0x5A, class 0xF0 and length 4 or
// 5 in these rows; every malformed row reads as status 5, even when its status byte is 0.
TEST(ClinkPacket, ReplyStatusTable)
{
    struct Case {
        const char* what;
        uint8_t sync, cls, length, status;
        uint8_t expected;
    } cases[] = {
        {"ok reply", 0x5A, 0xF0, 4, 0, 0},
        {"failure passed on", 0x5A, 0xF0, 5, 7, 7},
        {"host's own status", 0x5A, 0xF0, 5, 4, 4},
        {"length 3 is malformed even with status 0", 0x5A, 0xF0, 3, 0, 5},
        {"not a reply class", 0x5A, 0x12, 6, 0, 5},
        {"bad sync", 0x00, 0xF0, 4, 0, 5},
    };
    for (const Case& c : cases) {
        uint8_t packet[kPacketMaxSize] = {};
        packet[0] = c.sync;
        packet[4] = c.length;
        packet[5] = c.cls;
        packet[6] = c.status;
        EXPECT_EQ(packetReplyStatus(packet), c.expected) << c.what;
    }
}

TEST(ClinkPacket, CheckBytesAreNeverZeroAndStable)
{
    // Every reachable sum pair: vary one body byte over all values.
    for (int b = 0; b < 256; ++b) {
        // Stepping c by 17 keeps the run at 256 x 16 frames. Recomputing must leave both bytes
        // unchanged, because the sums cover only the bytes that come before the check bytes.
        for (int c = 0; c < 256; c += 17) {
            uint8_t packet[kPacketMaxSize] = {};
            packetInit(packet, 240);
            packetAppendByte(packet, static_cast<uint8_t>(b));
            packetAppendByte(packet, static_cast<uint8_t>(c));
            uint32_t total = packetFinalize(packet);
            uint8_t check0 = packet[total - 2];
            uint8_t check1 = packet[total - 1];
            ASSERT_NE(check0, 0);
            ASSERT_NE(check1, 0);
            ASSERT_TRUE(checkBytesHold(packet, total)) << b << "," << c;
            packetComputeCheckBytes(packet);
            ASSERT_EQ(packet[total - 2], check0);
            ASSERT_EQ(packet[total - 1], check1);
        }
    }
}

// When the two sums total a multiple of 255, the formula gives 255 - 0, so the first check byte is
// 255 rather than 0.
TEST(ClinkPacket, CheckByteZeroIs255WhenSumsAreAMultipleOf255)
{
    // Header 5A 00 00 00 03 F0: sum1 = 0x5A+3+0xF0 = 333 -> 78 after the class.
    // Find a status byte that makes sum1 + sum2 a multiple of 255.
    bool found = false;
    for (int s = 0; s < 256 && !found; ++s) {
        uint8_t packet[kPacketMaxSize] = {};
        packetInit(packet, 240);
        packetAppendByte(packet, static_cast<uint8_t>(s));
        uint32_t total = packetFinalize(packet);
        unsigned sum1 = 0, sum2 = 0;
        for (uint32_t i = 0; i < total - 2; ++i) {
            sum1 = (sum1 + packet[i]) % 255;
            sum2 = (sum2 + sum1) % 255;
        }
        if ((sum1 + sum2) % 255 == 0) {
            EXPECT_EQ(packet[total - 2], 255);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// packetReaddress sets destination 0 and the given source, but it leaves the check bytes stale
// until packetComputeCheckBytes runs.
TEST(ClinkPacket, ReaddressLeavesTheCheckBytesToBeComputedAgain)
{
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 18);
    packetAppendRawString(packet, "abc");
    uint32_t total = packetFinalize(packet);
    packet[1] = 3;
    packetReaddress(packet, 4);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[2], 4);
    EXPECT_FALSE(checkBytesHold(packet, total)) << "the old check bytes stay";
    packetComputeCheckBytes(packet);
    EXPECT_TRUE(checkBytesHold(packet, total));
}

// A null string appends one zero byte and "ab" appends 61 62 00, so the total is 6 + 1 + 1 + 3 =
// 11.
TEST(ClinkPacket, RawAppends)
{
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 19);
    EXPECT_TRUE(packetAppendByte(packet, 0xFF));
    packetAppendRawString(packet, nullptr);
    packetAppendRawString(packet, "ab");
    EXPECT_EQ(packetTotalLength(packet), 11u);
    EXPECT_EQ(hex(bytesOf(packet + 6, 5)), "FF 00 61 62 00");
}

// Appends stop at offset 258, which leaves room for the two check bytes in a 260-byte frame whose
// length byte is 255. A refused append writes nothing.
TEST(ClinkPacket, RawAppendsStopAtFieldLimit)
{
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 19); // next free offset 6
    std::string over(252, 'n'); // 6 + 253 = 259
    EXPECT_FALSE(packetAppendRawString(packet, over.c_str()));
    EXPECT_EQ(packetTotalLength(packet), 6u) << "nothing written";
    std::string fits(251, 'n'); // 6 + 252 = 258
    EXPECT_TRUE(packetAppendRawString(packet, fits.c_str()));
    EXPECT_EQ(packetTotalLength(packet), 258u);
    EXPECT_FALSE(packetAppendByte(packet, 0xFF));
    EXPECT_FALSE(packetAppendRawString(packet, ""));
    EXPECT_EQ(packetTotalLength(packet), 258u) << "nothing written";
}

} // namespace
