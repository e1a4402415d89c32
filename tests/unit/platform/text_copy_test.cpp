/*
 * Checks textCopy against a table. The copy stops at the field size less one, at the given length
 * or at the source's terminator, whichever comes first. It is always terminated, and a null source
 * gives empty text.
 */
#include "platform/text_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextCopy, CutsToTheFieldAndToTheLengthGivenAndAlwaysTerminates)
{
    // There is no terminator here, so only the length can stop the copy.
    const char unterminated[] = {'a', 'b', 'c', 'd'};
    struct Case {
        const char* what;
        const char* text;
        size_t length;
        size_t size;
        std::string copy;
    } cases[] = {
        {"fits", "abc", SIZE_MAX, 8, "abc"},
        {"cut to the field", "abcdefgh", SIZE_MAX, 4, "abc"},
        {"exactly the field", "abc", SIZE_MAX, 4, "abc"},
        {"a field of one byte", "abc", SIZE_MAX, 1, ""},
        {"cut to the length", "abcdef", 2, 8, "ab"},
        {"a length beyond the terminator", "ab", 10, 8, "ab"},
        {"bytes without a terminator", unterminated, sizeof unterminated, 8, "abcd"},
        {"null", nullptr, SIZE_MAX, 8, ""},
    };
    for (const Case& c : cases) {
        char field[9];
        // Every size is at most 8 in a nine-byte field, so field[c.size] is the byte just past the
        // field and must still be 'X'.
        memset(field, 'X', sizeof field);
        textCopy(field, c.size, c.text, c.length);
        EXPECT_EQ(std::string(field), c.copy) << c.what;
        EXPECT_EQ(field[c.size], 'X') << c.what << ": nothing written past the field";
    }
}

} // namespace
