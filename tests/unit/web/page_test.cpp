#include "web/page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Page : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pageAllocate(0)); }
    void TearDown() override { pageRelease(); }
};

TEST_F(Page, BlockIsSizedFromTheMaxPageSize)
{
    EXPECT_EQ(page().maxPageSize, 16384);
    ASSERT_TRUE(pageAllocate(-5));
    EXPECT_EQ(page().maxPageSize, 16384);
    ASSERT_TRUE(pageAllocate(2000));
    EXPECT_EQ(page().maxPageSize, 2000);
}

TEST_F(Page, AppendStopsBelowTheContentLimit)
{
    std::string fill(1000, 'a');
    ASSERT_TRUE(pageAppend(fill.c_str()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pageAppend("12345678")); // would make 1008
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Critical error: output html page is too big 1000\n");
    EXPECT_EQ(pageLength(), 1000u);
    EXPECT_TRUE(pageAppend("1234567")); // 1007 fits
    EXPECT_EQ(pageLength(), 1007u);
    EXPECT_EQ(std::string(pageText()).size(), 1007u);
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
    };
    for (const Case& c : cases) {
        pageClear();
        ASSERT_TRUE(pageAppendEscaped(c.in)) << c.in;
        EXPECT_EQ(std::string(pageText(), pageLength()), c.out) << c.in;
    }
    pageClear();
    ASSERT_TRUE(pageAppendEscaped("ab\"c\\"));
    EXPECT_EQ(pageLength(), 7u);
}

TEST_F(Page, EscapedAppendThatReachesTheLimitIsRefusedWhole)
{
    std::string fill(1000, 'a');
    ASSERT_TRUE(pageAppend(fill.c_str()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pageAppendEscaped("\"\"\"\""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Critical error: output html page is too big 1008\n");
    EXPECT_EQ(pageLength(), 1000u);
    EXPECT_EQ(std::string(pageText()), fill);
    EXPECT_TRUE(pageAppendEscaped("\"\"\"")); // 1006
    EXPECT_EQ(pageLength(), 1006u);
}

TEST_F(Page, ClearEmpties)
{
    pageAppend("abc");
    pageClear();
    EXPECT_EQ(pageLength(), 0u);
    EXPECT_STREQ(pageText(), "");
}

} // namespace
