/*
 * Tests renderField, which turns one typed field of a host reply packet into a JSON object keyed
 * by its type name, or into "{}" for an unknown type. Each table row gives the field as a type
 * byte, a payload length byte and the payload. The render helper wraps those bytes in a packet
 * after an Ok status and finalizes it. fieldAt then finds the field, and renderField writes it
 * into a freshly cleared page. When fieldAt rejects the field, nothing is written and the page
 * stays empty.
 */
#include "web/field_render.h"

#include <gtest/gtest.h>

#include <string>

#include "hostlink/clink_packet.h"
#include "support/bytes.h"
#include "web/page.h"

namespace {

class FieldRender : public testing::Test {
protected:
    PageBuffer page{};
    // An argument of 0 takes the default page size, as the Page tests show.
    void SetUp() override { ASSERT_TRUE(pageAllocate(page, 0)); }
    void TearDown() override { pageRelease(page); }

    std::string render(const Bytes& field)
    {
        pageClear(page);
        uint8_t packet[kPacketMaxSize] = {};
        packetInit(packet, 240);
        packetAppendByte(packet, 0); // status Ok
        for (uint8_t b : field)
            packetAppendByte(packet, b);
        packetFinalize(packet);
        FieldView view{};
        // The field starts at offset 7, right after the header and the status byte appended above.
        // If fieldAt refuses the field, the page is left empty.
        if (fieldAt(packet, 7, view))
            renderField(page, view);
        // The text is read by length, so exactly what was written is compared.
        return std::string(pageText(page), pageLength(page));
    }
};

TEST_F(FieldRender, Table)
{
    // Multi-byte payloads are read little-endian, and every number is rendered as a JSON string.
    // For example, FE FF FF FF is -2 as a signed 32-bit value, and Handle 01 02 00 00 gives 513. A
    // Variant holds a nested field, whose cut-short form renders as {}.
    struct Case {
        Bytes field;
        const char* json;
    } cases[] = {
        {{0x05, 0x04, 0xFE, 0xFF, 0xFF, 0xFF}, R"({"Int":"-2"})"},
        {{0x04, 0x04, 0x00, 0x00, 0x00, 0x80}, R"({"Long":"-2147483648"})"},
        {{0x08, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, R"({"Ulong":"4294967295"})"},
        {{0x02, 0x01, 0xFF}, R"({"Char":"-1"})"},
        {{0x06, 0x01, 0xFF}, R"({"Uchar":"255"})"},
        {{0x03, 0x02, 0x00, 0x80}, R"({"Short":"-32768"})"},
        {{0x07, 0x02, 0xFF, 0xFF}, R"({"Ushort":"65535"})"},
        {{0x0B, 0x01, 0x01}, R"({"Bool":"1"})"},
        {{0x0C, 0x04, 0x01, 0x02, 0x00, 0x00}, R"({"Handle":"513"})"},
        {{0x10, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, R"({"Longlong":"-1"})"},
        {{0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, R"({"Ulonglong":"18446744073709551615"})"},
        {{0x00, 0x00}, R"({"Invalid":""})"},
        {{0x01, 0x00}, R"({"Void":""})"},
        {{0x0A, 0x03, 'h', 'i', 0x00}, R"({"String":"hi"})"},
        {{0x0A, 0x04, 'a', '"', 'b', 0x00}, R"({"String":"a\"b"})"},
        {{0x0A, 0x05, 'h', 'i', 0x00, 'x', 0x00}, R"({"String":""})"}, // length disagrees with the terminator
        {{0x0E, 0x05, 0x02, 'a', 0x00, 'b', 0x00}, R"({"ArrayStrings":["a","b"]})"},
        {{0x0E, 0x01, 0x00}, R"({"ArrayStrings":[]})"},
        {{0x0F, 0x09, 0x03, 0x00, 0x00, 0x00, 'p', 'l', 'a', 'y', 0x00}, R"({"Enum":{"play":"3"}})"},
        {{0x0D, 0x03, 0x0B, 0x01, 0x01}, R"({"Variant":{"Bool":"1"}})"},
        {{0x0D, 0x05, 0x0D, 0x03, 0x0B, 0x01, 0x00}, R"({"Variant":{"Variant":{"Bool":"0"}}})"},
        {{0x0D, 0x02, 0x05, 0x04}, R"({"Variant":{}})"}, // inner field cut short
        {{0xC8, 0x00}, "{}"},
    };
    // hex prints the row's bytes, so a failing case can be told apart from the others.
    for (const Case& c : cases)
        EXPECT_EQ(render(c.field), c.json) << hex(c.field);
}

TEST_F(FieldRender, FieldClaimingMoreThanThePacketRendersNothing)
{
    // The length byte claims 0x50 (80) bytes, but the packet holds only two, so fieldAt fails and
    // nothing is rendered.
    EXPECT_EQ(render({0x0A, 0x50, 'a', 0x00}), "");
}

} // namespace
