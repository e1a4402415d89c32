/*
 * Drives the settings endpoints through an EndpointDriver: each test starts a handler on its
 * parameter text, compares the packets it sends with packets built by the codec helpers, delivers
 * canned host answers and checks the JSON page. Getting settings sends one query per
 * comma-separated name, one after another, and keeps each value and link flag in a workspace until
 * the page is written. Setting a value or a link sends one packet and leaves the page empty. The
 * tests also fix the size limits beyond which a request is refused before any packet goes out.
 */
#include "web/settings_endpoints.h"

#include <gtest/gtest.h>

#include "support/endpoint_driver.h"
#include "support/codec.h"

namespace {

using namespace codec;

class SettingsEndpoints : public EndpointTest {};

// A SettingQuery body: name, 0xFF, index low and high, 0x00, 0x03.
Bytes query(const std::string& name, uint16_t index)
{
    // The index goes out low byte first, so index 258 becomes 0x02, 0x01. Code 19 marks the query
    // request.
    return settingRequest(
        19, join({text(name), Bytes{0xFF, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0, 3}}));
}

TEST_F(SettingsEndpoints, GetSettingsQueriesEveryNameInTurn)
{
    // The empty name between the two commas is still queried, and it appears in the page as a
    // member named "". The final deliver returns 0 because no packet follows the third answer.
    EndpointDriver d(endpointGetSettings, "A,,B");
    d.start();
    expectSent(d, query("A", 0));
    d.deliver(ok({str("5"), boolean(0)}));
    expectSent(d, query("", 0));
    d.deliver(ok({str("e"), boolean(1)}));
    expectSent(d, query("B", 0));
    EXPECT_EQ(d.deliver(ok({str("x"), boolean(1)})), 0);
    EXPECT_EQ(d.page(), R"({"Settings":{"A":"5","":"e","B":"x"},"Linked":{"A":0,"":1,"B":1}})");
}

TEST_F(SettingsEndpoints, GetSettingsElementIndex)
{
    // The index after '/' is read with C number prefixes: 0x10 is 16 and 010 is octal 8. 65537
    // keeps only its low 16 bits, which gives 1. An empty index is 0, and "3/4" stops at the
    // second slash. In every case the page member is the whole parameter text, not the bare name.
    struct Case {
        const char* parameters;
        Bytes query;
        const char* member;
    } cases[] = {
        {"X/3", query("X", 3), "X/3"},
        {"X/0x10", query("X", 16), "X/0x10"},
        {"X/010", query("X", 8), "X/010"},
        {"X/65537", query("X", 1), "X/65537"},
        {"X/", query("X", 0), "X/"},
        {"X/3/4", query("X", 3), "X/3/4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(endpointGetSettings, c.parameters);
        d.start();
        expectSent(d, c.query);
        EXPECT_EQ(d.deliver(ok({str("v"), boolean(1)})), 0);
        std::string m = c.member;
        EXPECT_EQ(d.page(), "{\"Settings\":{\"" + m + "\":\"v\"},\"Linked\":{\"" + m + "\":1}}");
    }
}

TEST_F(SettingsEndpoints, GetSettingsAnswersThatAreNoValue)
{
    // A failed answer, a number, a value without a link flag, a flag that is
    // not a Bool: the setting shows empty or unlinked, and the next is still asked.
    EndpointDriver d(endpointGetSettings, "A,B,C,D,E");
    d.start();
    // A failed answer and an answer whose value is not a string (next line) both leave the value
    // empty and the flag 0, even though a Bool follows the number.
    d.deliver(reply(2));
    d.deliver(ok({i32(4), boolean(1)}));
    d.deliver(ok({str("c")}));
    // A link flag that is not a Bool leaves the value in place but shows as unlinked.
    d.deliver(ok({str("d"), i32(1)}));
    expectSent(d, query("E", 0));
    // The Bool's byte is copied as it stands, so 7 shows as 7 rather than 1.
    EXPECT_EQ(d.deliver(ok({str("e"), boolean(7)})), 0);
    EXPECT_EQ(d.page(),
              R"({"Settings":{"A":"","B":"","C":"c","D":"d","E":"e"},"Linked":{"A":0,"B":0,"C":0,"D":0,"E":7}})");
}

TEST_F(SettingsEndpoints, GetSettingsEscapesNamesAndValues)
{
    // Only "a\"b" goes into the query, because the index stops at the backslash and reads 1. The
    // page member is still the full parameter text, escaped.
    EndpointDriver d(endpointGetSettings, "a\"b/1\\");
    d.start();
    expectSent(d, query("a\"b", 1));
    d.deliver(ok({str("say \"x\""), boolean(0)}));
    EXPECT_EQ(d.page(), R"({"Settings":{"a\"b/1\\":"say \"x\""},"Linked":{"a\"b/1\\":0}})");
}

// Four names of 200 characters and a last one of the given length.
std::string fiveNames(size_t last)
{
    // Each of the four names takes 201 characters with its comma, so last = 220 gives 1024
    // characters in all and 219 gives 1023.
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += std::string(200, 'a') + ",";
    return text + std::string(last, 'b');
}

TEST_F(SettingsEndpoints, GetSettingsBeyondTheWorkspaceIsRefusedBeforeAnyQuery)
{
    std::string names32;
    for (int i = 0; i < 32; ++i)
        names32 += (i ? "," : "") + std::string("N");
    std::string cases[] = {
        names32 + ",N",              // 33 names
        fiveNames(220),              // 1024 characters
        "A," + std::string(247, 'n'), // a name no query can hold
    };
    // A start that returns 0 and an empty page mean that nothing was sent and nothing was
    // answered.
    for (const std::string& parameters : cases) {
        EndpointDriver d(endpointGetSettings, parameters);
        EXPECT_EQ(d.start(), 0) << parameters.size();
        EXPECT_EQ(d.page(), "");
    }
    // At the bounds they are asked.
    EndpointDriver names(endpointGetSettings, names32);
    names.start();
    expectSent(names, query("N", 0));
    EndpointDriver longest(endpointGetSettings, std::string(246, 'n'));
    longest.start();
    // A 246-character name makes a 260-byte query, the largest one accepted; 247 characters is
    // refused above.
    EXPECT_EQ(longest.last, 260);
    std::string text1023 = fiveNames(219);
    // This guards the helper's arithmetic (4 × 201 + 219) so that the bound really is tested at
    // 1023.
    ASSERT_EQ(text1023.size(), 1023u);
    EndpointDriver characters(endpointGetSettings, text1023);
    characters.start();
    expectSent(characters, query(std::string(200, 'a'), 0));
}

TEST_F(SettingsEndpoints, GetSettingsValueStoreCutsInsteadOfOverflowing)
{
    // Values of 200 characters: 1024 bytes hold five with their terminators
    // (1005) and 18 characters of the sixth; the seventh finds no room.
    EndpointDriver d(endpointGetSettings, "A,B,C,D,E,F,G");
    d.start();
    std::string value(200, 'v');
    for (int i = 0; i < 7; ++i)
        d.deliver(ok({str(value), boolean(1)}));
    // After the seventh answer no packet remains to be sent.
    ASSERT_EQ(d.last, 0);
    const SettingsWorkspace& w = d.request.settings;
    EXPECT_EQ(std::string(w.values[4]), value);
    EXPECT_EQ(std::string(w.values[5]), std::string(18, 'v'));
    EXPECT_EQ(std::string(w.values[6]), "");
    // Five values of 201 bytes fill 1005; the sixth gets the remaining 19 bytes, which hold 18
    // characters and a terminator. That leaves the position exactly at the end, so the seventh
    // value is stored empty.
    EXPECT_EQ(w.storePosition, kWebSettingsStoreSize);
}

TEST_F(SettingsEndpoints, SetSettingValueForm)
{
    struct Case {
        const char* parameters;
        Bytes body;
    } cases[] = {
        {"Gain/0x10=a%2Cb", join({text("Gain"), Bytes{0}, str("a,b"), Bytes{0x10, 0x00}})},
        {"TakeName=Scene 1", join({text("TakeName"), Bytes{0}, str("Scene 1"), Bytes{0, 0}})},
        {"Delay/258=", join({text("Delay"), Bytes{0}, str(""), Bytes{0x02, 0x01}})},
        {"A=b=c", join({text("A"), Bytes{0}, str("b=c"), Bytes{0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(endpointSetSetting, c.parameters);
        d.start();
        expectSent(d, settingRequest(20, c.body));
        // Even a failed answer ends the request with an empty page, so the host's status never
        // reaches the client.
        EXPECT_EQ(d.deliver(reply(4)), 0);
        EXPECT_EQ(d.page(), "");
    }
}

TEST_F(SettingsEndpoints, SetSettingThatCannotBeSentSendsNothing)
{
    // No '='; a name or value too long for the packet; a value whose index
    // bytes would end beyond the last field offset.
    std::string cases[] = {
        "Gain",
        std::string(250, 'n') + "=1",
        "A=" + std::string(247, 'v'),
        "A=" + std::string(246, 'v'),
        "A=" + std::string(245, 'v'),
    };
    for (const std::string& parameters : cases) {
        EndpointDriver d(endpointSetSetting, parameters);
        EXPECT_EQ(d.start(), 0) << parameters.size();
    }
    // One character less fits exactly: the packet is 260 bytes.
    EndpointDriver d(endpointSetSetting, "A=" + std::string(244, 'v'));
    // With a 244-character value the packet is exactly 260 bytes; one character more is already
    // refused above.
    EXPECT_EQ(d.start(), 260);
    EXPECT_EQ(d.packet[4], 255);
}

TEST_F(SettingsEndpoints, LinkForms)
{
    struct Case {
        EndpointHandler handler;
        const char* parameters;
        const char* name;
        uint8_t flag;
    } cases[] = {
        {endpointLinkSetting, "A=1", "A", 1},    {endpointLinkSetting, "A=2", "A", 0},
        {endpointLinkSetting, "A=0", "A", 0},    {endpointLinkSetting, "A=", "A", 0},
        {endpointLinkSetting, "Gain/2=1", "Gain/2", 1},
        {endpointSetSettingLink, "A=2", "A", 2}, {endpointSetSettingLink, "A=1", "A", 1},
        {endpointSetSettingLink, "A=9", "A", 9}, {endpointSetSettingLink, "A=a", "A", 49},
        {endpointSetSettingLink, "A=", "A", 208}, {endpointSetSettingLink, "X/3=1", "X/3", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(c.handler, c.parameters);
        d.start();
        expectSent(d, settingRequest(20, join({text(c.name), Bytes{3}, boolean(c.flag)})));
        EXPECT_EQ(d.deliver(ok()), 0);
        EXPECT_EQ(d.page(), "");
    }
    // Both link handlers send nothing when there is no '=' or when a 248-character name would not
    // fit.
    for (EndpointHandler h : {endpointLinkSetting, endpointSetSettingLink}) {
        EndpointDriver none(h, "A");
        EXPECT_EQ(none.start(), 0);
        EndpointDriver tooLong(h, std::string(248, 'n') + "=1");
        EXPECT_EQ(tooLong.start(), 0);
    }
}

} // namespace
