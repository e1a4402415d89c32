/*
 * Tests the PageBuffer: a text buffer with a fixed content limit (1008 here, so the text stops at
 * 1007 bytes), raw, escaped and text appends, and a stack of open levels. Each open level reserves
 * room for its closer, so the page can always be closed. pageOpen pushes an opener with its
 * closer; pageBegin/pageEnd mark a piece, and pageEnd adds the separating comma and drops the
 * whole piece, comma included, when it passed the room left. pageClose and pageCloseAll write the
 * pending closers. A refused step prints a "Critical error" line giving the length before the
 * attempt.
 */
#include "web/page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class Page : public testing::Test {
protected:
    PageBuffer page{};
    void SetUp() override { ASSERT_TRUE(pageAllocate(page, 0)); }
    void TearDown() override { pageRelease(page); }
};

TEST_F(Page, BlockIsSizedFromTheMaxPageSize)
{
    // An argument of 0 or a negative one gives 16384; a positive one is used as given. The content
    // limit of 1008 used below does not follow this size.
    EXPECT_EQ(page.maxPageSize, 16384);
    ASSERT_TRUE(pageAllocate(page, -5));
    EXPECT_EQ(page.maxPageSize, 16384);
    ASSERT_TRUE(pageAllocate(page, 2000));
    EXPECT_EQ(page.maxPageSize, 2000);
}

TEST_F(Page, AppendStopsBelowTheContentLimit)
{
    std::string fill(1000, 'a');
    ASSERT_TRUE(pageAppend(page, fill.c_str()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pageAppend(page, "12345678")); // would make 1008
    // The printed number is the page length before the refused append, and that append leaves
    // nothing behind.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Critical error: output html page is too big 1000\n");
    EXPECT_EQ(pageLength(page), 1000u);
    EXPECT_TRUE(pageAppend(page, "1234567")); // 1007 fits
    EXPECT_EQ(pageLength(page), 1007u);
    EXPECT_EQ(std::string(pageText(page)).size(), 1007u);
}

TEST_F(Page, EscapedAppendTable)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"tab\there", "tab\\u0009here"},
        {"line\n", "line\\u000a"},
        {"caf\xc3\xa9/x", "caf\xc3\xa9/x"},
        {"", ""},
        // Bytes that begin no UTF-8 character stand for themselves read as Latin-1.
        {"caf\xe9", "caf\\u00e9"},
        {"\xff\xfe", "\\u00ff\\u00fe"},
        {"\x80x", "\\u0080x"},                               // a continuation byte with no lead
        {"\xc0\xaf", "\\u00c0\\u00af"},                     // an overlong '/'
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"}, // past U+10FFFF
        {"\xe2\x82", "\\u00e2\\u0082"},                     // cut short by the end
        {"\xe2\x82x", "\\u00e2\\u0082x"},                   // cut short by an ASCII byte
        {"\xe2\x82\xac\xf0\x9f\x8e\xac\xdf\xbf", "\xe2\x82\xac\xf0\x9f\x8e\xac\xdf\xbf"}, // whole characters stay
    };
    for (const Case& c : cases) {
        pageClear(page);
        ASSERT_TRUE(pageAppendEscaped(page, c.in)) << c.in;
        EXPECT_EQ(std::string(pageText(page), pageLength(page)), c.out) << c.in;
    }
    pageClear(page);
    ASSERT_TRUE(pageAppendEscaped(page, "ab\"c\\"));
    // Two escapes grow the five bytes to seven.
    EXPECT_EQ(pageLength(page), 7u);
}

TEST_F(Page, EscapedAppendThatReachesTheLimitIsRefusedWhole)
{
    std::string fill(1000, 'a');
    ASSERT_TRUE(pageAppend(page, fill.c_str()));
    testing::internal::CaptureStdout();
    // Four quotes escape to eight bytes, which would reach 1008, so nothing of them is written;
    // three make six bytes, ending at 1006.
    EXPECT_FALSE(pageAppendEscaped(page, "\"\"\"\""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Critical error: output html page is too big 1000\n");
    EXPECT_EQ(pageLength(page), 1000u);
    EXPECT_EQ(std::string(pageText(page)), fill);
    EXPECT_TRUE(pageAppendEscaped(page, "\"\"\"")); // 1006
    EXPECT_EQ(pageLength(page), 1006u);
}

TEST_F(Page, BareTextStaysUtf8)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"01:00:00:00", "01:00:00:00"},
        {"25 \xc2\xb0", "25 \xc2\xb0"},
        {"25 \xb0", "25 \xc2\xb0"}, // Latin-1 degree sign
        {"\xff\x80", "\xc3\xbf\xc2\x80"},
        {"a\"b\tc", "a\"b\tc"}, // not JSON: nothing is escaped
    };
    for (const Case& c : cases) {
        pageClear(page);
        ASSERT_TRUE(pageAppendText(page, c.in)) << c.in;
        EXPECT_EQ(std::string(pageText(page), pageLength(page)), c.out) << c.in;
    }
}

// Fills the page with plain bytes up to the given length.
void fillTo(PageBuffer& page, uint32_t length)
{
    // The page must not already be longer than `length`.
    std::string fill(length - pageLength(page), 'a');
    ASSERT_TRUE(pageAppend(page, fill.c_str()));
}

TEST_F(Page, PiecesAreSeparatedAndClosed)
{
    ASSERT_TRUE(pageOpen(page, "{", "}"));
    ASSERT_TRUE(pageOpen(page, "\"A\":[", "]"));
    for (const char* item : {"1", "2", "3"}) {
        pageBegin(page);
        pageAppend(page, item);
        EXPECT_TRUE(pageEnd(page));
    }
    pageClose(page);
    pageBegin(page);
    pageAppend(page, "\"B\":");
    pageAppendEscaped(page, "\"x\"");
    EXPECT_TRUE(pageEnd(page));
    ASSERT_TRUE(pageOpen(page, "\"C\":{", "}"));
    pageCloseAll(page);
    // pageEnd puts commas only between pieces of the same level. A level opened with no pieces
    // closes as "{}". The escaped append writes the quotes as \", exactly as given.
    EXPECT_EQ(std::string(pageText(page), pageLength(page)), R"({"A":[1,2,3],"B":\"x\","C":{}})");
}

TEST_F(Page, PieceThatDoesNotFitIsLeftOutWholeAndTheClosersKeepTheirRoom)
{
    // The closers "]}" take two bytes: a piece may end at 1005, not at 1006.
    struct Case {
        uint32_t before;   // page length before the piece
        const char* piece; // with its comma, as it would be written
        bool kept;
    } cases[] = {
        {1000, ",1234", true},      // ends at 1005; closed, 1007
        {1000, ",12345", false},    // would end at 1006
        {1002, ",\"\\\"", false}, // the escape would cross the edge
        {1001, ",\"\\\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        pageClear(page);
        ASSERT_TRUE(pageOpen(page, "{", "}"));
        ASSERT_TRUE(pageOpen(page, "\"a\":[", "]"));
        pageBegin(page);
        pageAppend(page, "0");
        ASSERT_TRUE(pageEnd(page));
        fillTo(page, c.before);
        testing::internal::CaptureStdout();
        pageBegin(page);
        // For the escaped cases, the opening quote is written raw and the inner quote through
        // pageAppendEscaped.
        if (c.piece[1] == '"') {
            pageAppend(page, "\"");
            pageAppendEscaped(page, "\"");
        } else {
            pageAppend(page, c.piece + 1);
        }
        EXPECT_EQ(pageEnd(page), c.kept);
        std::string printed = testing::internal::GetCapturedStdout();
        if (c.kept) {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(pageLength(page), c.before + strlen(c.piece));
        } else {
            EXPECT_EQ(printed, "Critical error: output html page is too big " + std::to_string(c.before) + "\n");
            EXPECT_EQ(pageLength(page), c.before) << "not even the comma stays";
        }
        pageCloseAll(page);
        // Whatever happened to the piece, the closers are still written within the limit.
        EXPECT_LE(pageLength(page), kPageContentLimit - 1);
        std::string text(pageText(page), pageLength(page));
        EXPECT_EQ(text.substr(text.size() - 2), "]}");
    }
}

TEST_F(Page, ClosingALevelGivesBackTheRoomItsCloserKept)
{
    // Once the inner level is closed only the outer "}" is kept free, whatever
    // the inner closer was: the last piece may end at 1006 (closed, 1007), not 1007.
    struct Case {
        const char* opening;
        const char* closer;
    } cases[] = {
        {"\"a\":[", "]"},
        {"\"a\":{", "}"},
        {"\"a\":[{", "}]"},
    };
    for (const Case& c : cases) {
        for (uint32_t end : {1006u, 1007u}) {
            SCOPED_TRACE(std::string(c.opening) + " ending at " + std::to_string(end));
            pageClear(page);
            ASSERT_TRUE(pageOpen(page, "{", "}"));
            ASSERT_TRUE(pageOpen(page, c.opening, c.closer));
            pageBegin(page);
            pageAppend(page, "1");
            ASSERT_TRUE(pageEnd(page));
            pageClose(page);
            uint32_t before = pageLength(page);
            // The piece is ,"b":"vvv…": seven bytes around the value.
            std::string value(end - before - 7, 'v');
            testing::internal::CaptureStdout();
            bool kept = pageStringMember(page, "b", value.c_str());
            std::string printed = testing::internal::GetCapturedStdout();
            pageCloseAll(page);
            std::string text(pageText(page), pageLength(page));
            if (end == 1006) {
                EXPECT_TRUE(kept);
                EXPECT_EQ(printed, "");
                EXPECT_EQ(text.size(), kPageContentLimit - 1);
                EXPECT_EQ(text.substr(text.size() - 3), "v\"}");
            } else {
                EXPECT_FALSE(kept);
                // The refused piece leaves the page at `before`, and only the outer "}" is added.
                EXPECT_EQ(text.size(), before + 1u);
            }
        }
    }
}

TEST_F(Page, ShorterPieceAfterALeftOutOneStillGoesIn)
{
    ASSERT_TRUE(pageOpen(page, "[", "]"));
    fillTo(page, 1000);
    testing::internal::CaptureStdout();
    pageBegin(page);
    pageAppend(page, "\"long one\"");
    EXPECT_FALSE(pageEnd(page));
    pageBegin(page);
    pageAppend(page, "7");
    EXPECT_TRUE(pageEnd(page));
    testing::internal::GetCapturedStdout();
    pageCloseAll(page);
    // The refused piece left no comma or text behind. No piece of this level ended before, so "7"
    // goes in without a comma.
    EXPECT_EQ(std::string(pageText(page) + 1000, pageLength(page) - 1000), "7]");
}

TEST_F(Page, OpeningNeedsRoomForItsCloserToo)
{
    fillTo(page, 1004);
    testing::internal::CaptureStdout();
    // Six bytes plus the two closers would make 1012. A single "[" gives 1005, plus its closer
    // 1006, which fits.
    EXPECT_FALSE(pageOpen(page, "{\"a\":[", "]}"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Critical error: output html page is too big 1004\n");
    EXPECT_EQ(pageLength(page), 1004u);
    EXPECT_TRUE(pageOpen(page, "[", "]"));  // 1005 and its closer: 1006
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pageOpen(page, "[", "]")); // 1006 and the two closers: 1008, one too many
    testing::internal::GetCapturedStdout();
    pageCloseAll(page);
    EXPECT_EQ(pageLength(page), 1006u);
}

TEST_F(Page, AppendOutsideAPieceKeepsTheClosersRoom)
{
    ASSERT_TRUE(pageOpen(page, "{", "}"));
    fillTo(page, 1006);
    testing::internal::CaptureStdout();
    // Appends outside any piece also keep the room the open closers need.
    EXPECT_FALSE(pageAppend(page, "x")); // 1007 and the closer would make 1008
    EXPECT_FALSE(pageAppendEscaped(page, "x"));
    testing::internal::GetCapturedStdout();
    pageCloseAll(page);
    EXPECT_EQ(pageLength(page), 1007u);
}

TEST_F(Page, NestingStopsAtTheDeepestLevel)
{
    // kPageDepth levels can be open at once; one more is refused, and every open level still gets
    // its closer.
    for (int32_t i = 0; i < kPageDepth; ++i)
        ASSERT_TRUE(pageOpen(page, "[", "]")) << i;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pageOpen(page, "[", "]"));
    testing::internal::GetCapturedStdout();
    pageCloseAll(page);
    EXPECT_EQ(std::string(pageText(page), pageLength(page)),
              std::string(kPageDepth, '[') + std::string(kPageDepth, ']'));
}

TEST_F(Page, ClearEmpties)
{
    pageAppend(page, "abc");
    pageOpen(page, "{", "}");
    pageClear(page);
    EXPECT_EQ(pageLength(page), 0u);
    EXPECT_EQ(page.depth, 0);
    // Clearing also drops the open levels and the room they reserved.
    EXPECT_EQ(page.reserved, 0u);
    EXPECT_STREQ(pageText(page), "");
}

} // namespace
