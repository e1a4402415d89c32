/*
 * Checks that littleEndianRead and littleEndianWrite put the lowest byte first and handle at most
 * eight bytes, even when a width of nine is asked. A write must leave every byte past its width as
 * it was.
 */
#include "platform/little_endian.h"

#include <gtest/gtest.h>

#include "support/bytes.h"

namespace {

// Nine distinct bytes, so a width of 9 would show if a ninth byte were read.
const uint8_t kNine[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(LittleEndian, ReadTakesTheLowByteFirstAndAtMostEight)
{
    struct Case {
        uint32_t width;
        uint64_t value;
    } cases[] = {
        {0, 0},
        {1, 0x01},
        {2, 0x0201},
        {3, 0x030201},
        {4, 0x04030201},
        {8, 0x0807060504030201ull},
        {9, 0x0807060504030201ull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(littleEndianRead(kNine, c.width), c.value) << "width " << c.width;
}

TEST(LittleEndian, WriteTouchesOnlyItsWidth)
{
    struct Case {
        uint32_t width;
        const char* bytes;
    } cases[] = {
        {0, "EE EE EE EE EE EE EE EE EE"},
        {2, "34 12 EE EE EE EE EE EE EE"},
        {4, "34 12 CD AB EE EE EE EE EE"},
        {8, "34 12 CD AB 78 56 00 00 EE"},
        {9, "34 12 CD AB 78 56 00 00 EE"},
    };
    for (const Case& c : cases) {
        uint8_t out[9];
        // The 0xEE fill marks bytes the write must leave alone; width 8 also writes the value's
        // two high zero bytes.
        memset(out, 0xEE, sizeof out);
        littleEndianWrite(out, 0x5678ABCD1234ull, c.width);
        EXPECT_EQ(hex(bytesOf(out, sizeof out)), c.bytes) << "width " << c.width;
    }
}

} // namespace
