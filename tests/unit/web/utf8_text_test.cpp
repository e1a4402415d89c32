/*
 * Checks the UTF-8 helpers against byte-level cases. utf8CharLength gives the byte length of the
 * character at the start of a string, or 0 when that character is malformed, overlong, a
 * surrogate, past U+10FFFF or cut short. utf8Fit and utf8CopyCut shorten text to a byte limit
 * without splitting a character.
 */
#include "web/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json_value.h"

namespace {

TEST(Utf8Text, CharacterLengthTable)
{
    // Texts are NUL-terminated C strings, so a zero byte would end a case early; a length of 0
    // means utf8CharLength rejects the leading character.
    struct Case {
        const char* text;
        uint32_t length;
    } cases[] = {
        {"a", 1},
        {"\x7f", 1},
        {"\xc2\x80", 2},
        {"\xdf\xbf", 2},
        {"\xe0\xa0\x80", 3},
        {"\xe2\x82\xac", 3},
        {"\xed\x9f\xbf", 3}, // the last code point below the surrogates
        {"\xee\x80\x80", 3},
        {"\xf0\x90\x80\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4}, // U+10FFFF
        {"\x80", 0},             // continuation byte
        {"\xbf", 0},
        {"\xc0\x80", 0}, // overlong
        {"\xc1\xbf", 0},
        {"\xe0\x9f\xbf", 0},     // overlong
        {"\xed\xa0\x80", 0},     // surrogate
        {"\xf0\x8f\xbf\xbf", 0}, // overlong
        {"\xf4\x90\x80\x80", 0}, // past U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
        {"\xc3", 0},         // cut short by the end
        {"\xe2\x82", 0},
        {"\xf0\x9f\x8e", 0},
        {"\xc3x", 0},        // cut short by another character
        {"\xe2\x82\xc3\xa4", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8CharLength(c.text), c.length) << testing::PrintToString(std::string(c.text));
        // The reference reader agrees on every whole character.
        if (c.length != 0) {
            // Only the first length bytes are handed over, so each valid case is checked as
            // exactly one whole character.
            EXPECT_TRUE(json::wellFormedUtf8(std::string(c.text, c.length)));
        }
    }
}

TEST(Utf8Text, CutsFallBetweenCharacters)
{
    struct Case {
        std::string text;
        // The byte limit without the terminator; e.g. 13 'a' plus a two-byte character ends at
        // byte 15 and fits, while 14 'a' plus the same character would need 16 and loses it.
        size_t most;
        std::string kept;
    } cases[] = {
        {"Transport", 15, "Transport"},
        {"FastForwardx16Hold", 15, "FastForwardx16H"},
        {std::string(14, 'a') + "\xc3\xa4", 15, std::string(14, 'a')},
        {std::string(13, 'a') + "\xc3\xa4", 15, std::string(13, 'a') + "\xc3\xa4"},
        {std::string(13, 'a') + "\xe2\x82\xac", 15, std::string(13, 'a')},
        {std::string(12, 'a') + "\xf0\x9f\x8e\xac", 15, std::string(12, 'a')},
        {std::string(11, 'a') + "\xf0\x9f\x8e\xac", 15, std::string(11, 'a') + "\xf0\x9f\x8e\xac"},
        // A byte that begins no character is a character of its own.
        {std::string(14, 'a') + "\xe9\xe9", 15, std::string(14, 'a') + "\xe9"},
        {std::string(14, 'a') + "\xe2\x82", 15, std::string(14, 'a') + "\xe2"},
        {std::string(31, 'n') + "\xc3\xa4", 32, std::string(31, 'n')},
        {"", 15, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8Fit(c.text.c_str(), c.most), c.kept.size()) << c.text;
        char field[40];
        // The field size includes the terminator, so most + 1 is passed; the 40-byte field holds
        // the largest case, 32 + 1.
        utf8CopyCut(field, c.most + 1, c.text.c_str());
        EXPECT_EQ(std::string(field), c.kept);
    }
}

} // namespace
