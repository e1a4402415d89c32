/*
 * Checks the typed fields that follow a packet's header, each written as a type byte, a length
 * byte and a value: numbers in little-endian order at the width their type sets, and strings with
 * a closing zero. Writers build fields from numbers, from a method's object and signature, or from
 * URL text of the form type,value/, which is percent-decoded and cut at slashes. Readers walk a
 * received reply from offset 7 and stay within its length. The writers tested here return false
 * for a field that would end past offset 258.
 */
#include "hostlink/typed_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostlink/clink_packet.h"
#include "support/bytes.h"
#include "support/codec.h"

namespace {

using codec::checkBytesHold;

// from() returns the bytes from an offset up to the packet's current end, so a test compares only
// the fields it appended.
struct Packet {
    uint8_t bytes[512] = {};
    Packet() { packetInit(bytes, 18); packetInitBody(); }
    void packetInitBody() { bytes[4] = 2; } // next free offset 7, as behind a subcommand byte
    Bytes from(uint32_t offset) const { return bytesOf(bytes + offset, packetTotalLength(bytes) - offset); }
};

// 248 characters plus the closing zero make a value of 249 bytes, so the field spans from 7 to 7 +
// 2 + 249 = 258. Finalizing then gives 260 bytes with length 255; one more character would end at
// 259.
TEST(TypedFields, StringFieldAtFieldLimit)
{
    Packet ok;
    std::string text248(248, 's');
    ASSERT_TRUE(fieldAppendString(ok.bytes, text248.c_str()));
    EXPECT_EQ(packetTotalLength(ok.bytes), 258u);
    EXPECT_EQ(ok.bytes[7], 10);
    EXPECT_EQ(ok.bytes[8], 249);
    EXPECT_EQ(packetFinalize(ok.bytes), 260u);
    EXPECT_EQ(ok.bytes[4], 255);

    Packet over;
    std::string text249(249, 's');
    EXPECT_FALSE(fieldAppendString(over.bytes, text249.c_str()));
}

TEST(TypedFields, NumberFieldsAndLimits)
{
    Packet p;
    ASSERT_TRUE(fieldAppendNumber(p.bytes, 0x1122334455667788ull, TypeCode::Ulonglong));
    ASSERT_TRUE(fieldAppendNumber(p.bytes, 0xFFFFFFFFFFFFFFFEull, TypeCode::Short));
    ASSERT_TRUE(fieldAppendNumber(p.bytes, 1, TypeCode::Void));
    // Ulonglong 0x11 takes eight bytes, and Short 0x03 keeps only the low two bytes FE FF of the
    // 64-bit value. Void 0x01 gets length 0 and drops its value; type 18 is refused.
    EXPECT_EQ(hex(p.from(7)), "11 08 88 77 66 55 44 33 22 11 03 02 FE FF 01 00");
    EXPECT_FALSE(fieldAppendNumber(p.bytes, 1, 18));

    Packet full;
    full.bytes[4] = 247; // next free offset 252: an Int would end at 258
    EXPECT_TRUE(fieldAppendNumber(full.bytes, 1, TypeCode::Int));
    // A Void field needs two more bytes at offset 258, so it is refused.
    EXPECT_FALSE(fieldAppendNumber(full.bytes, 1, TypeCode::Void));
}

TEST(TypedFields, MethodCallLayout)
{
    uint8_t packet[kPacketMaxSize] = {};
    ASSERT_TRUE(fieldBeginMethodCall(packet, "RemoteApi", "deviceInfo(int)", 1));
    ASSERT_TRUE(fieldAppendNumber(packet, 2, TypeCode::Int));
    packetReaddress(packet, 1);
    uint32_t total = packetFinalize(packet);
    // The expected bytes are built by hand. The header's byte 4 is patched last to the frame size
    // minus five, and byte 2 holds source 1 from packetReaddress. The object name and signature
    // follow as string fields of lengths 10 and 16, each counting its zero, and the trailing bytes
    // include the Int field 05 04 02 00 00 00.
    Bytes expected = {0x5A, 0x00, 0x01, 0x00, 0x00, 0x12, 0x05, 0x0A, 0x0A};
    for (char c : std::string("RemoteApi"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0);
    expected.push_back(0x0A);
    expected.push_back(0x10);
    for (char c : std::string("deviceInfo(int)"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0);
    for (uint8_t b : {0x01, 0x01, 0x05, 0x04, 0x02, 0x00, 0x00, 0x00})
        expected.push_back(b);
    expected[4] = static_cast<uint8_t>(expected.size() + 2 - 5);
    ASSERT_EQ(total, expected.size() + 2);
    EXPECT_EQ(hex(bytesOf(packet, total - 2)), hex(expected));
    EXPECT_TRUE(checkBytesHold(packet, total));
}

// A 240-character signature cannot fit before offset 258, so the call is refused.
TEST(TypedFields, MethodCallRefusesAnOverlongSignature)
{
    uint8_t packet[512] = {};
    std::string signature(240, 'x');
    EXPECT_FALSE(fieldBeginMethodCall(packet, "RemoteApi", signature.c_str(), 0));
}

struct ItemCase {
    const char* item;
    bool result;
    const char* fieldHex; // the appended field
    const char* rest;     // what the cursor holds afterwards
};

class ArgumentItems : public testing::TestWithParam<ItemCase> {};

TEST_P(ArgumentItems, AppendTheFieldAndMoveTheCursor)
{
    const ItemCase& c = GetParam();
    Packet p;
    char text[300];
    snprintf(text, sizeof text, "%s", c.item);
    char* cursor = text;
    ASSERT_EQ(fieldAppendPathArguments(p.bytes, cursor), c.result) << c.item;
    if (c.result) {
        EXPECT_EQ(hex(p.from(7)), c.fieldHex) << c.item;
        EXPECT_STREQ(cursor, c.rest) << c.item;
    }
}

// The cursor ends past the item's slash. Type and value accept base prefixes (0x0A, 0x7f, and 010
// as octal), and "abc" gives 0. Lists take a count, then their strings, empty ones included. Type
// 13 wraps a whole inner field, and %0A stays undecoded. Type 0 or empty text writes 00 00 and
// skips the value; types 18 and 256 fail.
INSTANTIATE_TEST_SUITE_P(
    UrlText, ArgumentItems,
    testing::Values(
        ItemCase{"5,-1/", 1, "05 04 FF FF FF FF", ""},
        ItemCase{"6,300/", 1, "06 01 2C", ""},
        ItemCase{"14,/", 1, "0E 01 00", ""},
        ItemCase{"14,a,b/", 1, "0E 05 02 61 00 62 00", ""},
        ItemCase{"14,a,,b/", 1, "0E 06 03 61 00 00 62 00", ""},
        ItemCase{"15,3,play/", 1, "0F 09 03 00 00 00 70 6C 61 79 00", ""},
        ItemCase{"15,-2/", 1, "0F 05 FE FF FF FF 00", ""},
        ItemCase{"10,a%20b/", 1, "0A 04 61 20 62 00", ""},
        ItemCase{"10,a%0Ab/", 1, "0A 06 61 25 30 41 62 00", ""},
        ItemCase{"10,100%/", 1, "0A 05 31 30 30 25 00", ""},
        ItemCase{"0x0A,x/", 1, "0A 02 78 00", ""},
        ItemCase{"13,5,42/", 1, "0D 06 05 04 2A 00 00 00", ""},
        ItemCase{"13,13,5,42", 1, "0D 08 0D 06 05 04 2A 00 00 00", ""},
        ItemCase{"0,ignored/1,x/", 1, "00 00", "1,x/"},
        ItemCase{"11,1/2,-1", 1, "0B 01 01", "2,-1"},
        ItemCase{"17,-1", 1, "11 08 FF FF FF FF FF FF FF FF", ""},
        ItemCase{"2,0x7f/", 1, "02 01 7F", ""},
        ItemCase{"3, 010/", 1, "03 02 08 00", ""},
        ItemCase{"5,abc/", 1, "05 04 00 00 00 00", ""},
        ItemCase{"", 1, "00 00", ""},
        ItemCase{"256,1/", 0, "", ""},
        ItemCase{"18,1/", 0, "", ""},
        ItemCase{"13,18,1/", 0, "", ""}),
    [](const testing::TestParamInfo<ItemCase>& info) { return "item" + std::to_string(info.index); });

// A 250-byte string value would end at 7 + 2 + 250 = 259, and the list of 201- and 61-byte strings
// overflows as well; a null cursor fails at once.
TEST(TypedFields, ArgumentFromTextFailsPastFieldLimit)
{
    Packet p;
    std::string item = "10," + std::string(249, 'z');
    char* cursor = item.data();
    EXPECT_FALSE(fieldAppendPathArguments(p.bytes, cursor));

    Packet q;
    std::string list = "14," + std::string(200, 'a') + "," + std::string(60, 'b');
    cursor = list.data();
    EXPECT_FALSE(fieldAppendPathArguments(q.bytes, cursor));

    char* none = nullptr;
    EXPECT_FALSE(fieldAppendPathArguments(q.bytes, none));
}

// Valid %XX pairs in either case are decoded once, so %2541 becomes %41. %0A, a trailing or short
// %, and non-hex digits stay as written, and + is not turned into a space.
TEST(TypedFields, PercentDecodeTable)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a%20b", "a b"},     {"%2541", "%41"},   {"a%0Ab", "a%0Ab"}, {"100%", "100%"},
        {"x%4", "x%4"},       {"%zz%41", "%zzA"}, {"a+b", "a+b"},     {"%2C%2c", ",,"},
        {"%e9t%C3%A9", "\xe9t\xc3\xa9"}, {"", ""},
    };
    for (const Case& c : cases) {
        char text[64];
        snprintf(text, sizeof text, "%s", c.in);
        fieldPercentDecode(text);
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

// fieldSplitPath cuts up to n pieces at slashes in place and leaves the cursor on the rest.
// Missing pieces come back empty, and a null cursor fails. fieldSplitAt returns the terminator
// when the separator is absent and leaves the text intact.
TEST(TypedFields, SplitAtAndSplitPath)
{
    char text[] = "obj/sig()/3/5,1";
    char* cursor = text;
    char* pieces[3];
    ASSERT_TRUE(fieldSplitPath(cursor, pieces, 3));
    EXPECT_STREQ(pieces[0], "obj");
    EXPECT_STREQ(pieces[1], "sig()");
    EXPECT_STREQ(pieces[2], "3");
    EXPECT_STREQ(cursor, "5,1");

    char shortText[] = "obj";
    cursor = shortText;
    ASSERT_TRUE(fieldSplitPath(cursor, pieces, 3));
    EXPECT_STREQ(pieces[0], "obj");
    EXPECT_STREQ(pieces[1], "");
    EXPECT_STREQ(pieces[2], "");

    char* none = nullptr;
    EXPECT_FALSE(fieldSplitPath(none, pieces, 1));

    char noSeparator[] = "abc";
    char* rest = fieldSplitAt(noSeparator, ',');
    EXPECT_EQ(rest, noSeparator + 3);
    EXPECT_STREQ(noSeparator, "abc");
}

// A received reply: header, status, then the given field bytes, then check bytes.
struct Reply {
    uint8_t bytes[512] = {};
    // Status Ok sits at offset 6, so the given fields start at offset 7.
    explicit Reply(const Bytes& fields)
    {
        packetInit(bytes, 240);
        packetAppendByte(bytes, 0); // status Ok
        for (uint8_t b : fields)
            packetAppendByte(bytes, b);
        packetFinalize(bytes);
    }
};

TEST(TypedFields, ReadStringAndIntFields)
{
    // The string field 0A 03 h i 0 ends at 12. fieldReadString refuses the Int field and leaves
    // the offset alone. fieldReadInt reads FE FF FF FF as -2, and on the Bool field it returns -1
    // yet still steps past its three bytes.
    Reply reply({0x0A, 0x03, 'h', 'i', 0, 0x05, 0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0x0B, 0x01, 0x01});
    uint32_t offset = 7;
    const char* text = fieldReadString(reply.bytes, offset);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hi");
    EXPECT_EQ(offset, 12u);
    EXPECT_EQ(fieldReadString(reply.bytes, offset), nullptr); // an Int: offset stays
    EXPECT_EQ(offset, 12u);
    EXPECT_EQ(fieldReadInt(reply.bytes, offset), -2);
    EXPECT_EQ(offset, 18u);
    EXPECT_EQ(fieldReadInt(reply.bytes, offset), -1); // a Bool: -1, cursor moves on
    EXPECT_EQ(offset, 21u);
}

TEST(TypedFields, ReadersStayWithinThePacket)
{
    struct Case {
        const char* what;
        Bytes fields;
    } cases[] = {
        {"length claims more than the packet", {0x0A, 0x40, 'a', 'b', 0}},
        {"string without terminator", {0x0A, 0x02, 'a', 'b'}},
        {"header cut by the end", {0x0A}},
        {"no field at all", {}},
    };
    // Each malformed reply makes the readers return null or -1 instead of reading past the
    // packet's end, and a list that does open yields nothing.
    for (const Case& c : cases) {
        Reply reply(c.fields);
        uint32_t offset = 7;
        EXPECT_EQ(fieldReadString(reply.bytes, offset), nullptr) << c.what;
        offset = 7;
        EXPECT_EQ(fieldReadInt(reply.bytes, offset), -1) << c.what;
        StringList list{};
        if (fieldOpenStringList(reply.bytes, list)) {
            EXPECT_EQ(fieldNextString(list), nullptr) << c.what;
        }
    }
}

TEST(TypedFields, StringListWalk)
{
    // A count of 3 in a seven-byte value gives a, bc and an empty string, then null.
    Reply reply({0x0E, 0x07, 0x03, 'a', 0, 'b', 'c', 0, 0});
    StringList list{};
    ASSERT_TRUE(fieldOpenStringList(reply.bytes, list));
    EXPECT_STREQ(fieldNextString(list), "a");
    EXPECT_STREQ(fieldNextString(list), "bc");
    EXPECT_STREQ(fieldNextString(list), "");
    EXPECT_EQ(fieldNextString(list), nullptr);

    // A count that claims more strings than the value holds ends at the value's end.
    Reply lying({0x0E, 0x03, 0x09, 'a', 0});
    ASSERT_TRUE(fieldOpenStringList(lying.bytes, list));
    EXPECT_STREQ(fieldNextString(list), "a");
    EXPECT_EQ(fieldNextString(list), nullptr);
}

TEST(TypedFields, TypeNames)
{
    EXPECT_STREQ(fieldTypeName(0), "Invalid");
    EXPECT_STREQ(fieldTypeName(14), "ArrayStrings");
    EXPECT_STREQ(fieldTypeName(17), "Ulonglong");
    EXPECT_EQ(fieldTypeName(18), nullptr);
}

} // namespace
