#include "web/page.h"

#include <gtest/gtest.h>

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
    };
    for (const Case& c : cases) {
        pageClear(page);
        ASSERT_TRUE(pageAppendEscaped(page, c.in)) << c.in;
        EXPECT_EQ(std::string(pageText(page), pageLength(page)), c.out) << c.in;
    }
    pageClear(page);
    ASSERT_TRUE(pageAppendEscaped(page, "ab\"c\\"));
    EXPECT_EQ(pageLength(page), 7u);
}

TEST_F(Page, EscapedAppendThatReachesTheLimitIsRefusedWhole)
{
    std::string fill(1000, 'a');
    ASSERT_TRUE(pageAppend(page, fill.c_str()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pageAppendEscaped(page, "\"\"\"\""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Critical error: output html page is too big 1008\n");
    EXPECT_EQ(pageLength(page), 1000u);
    EXPECT_EQ(std::string(pageText(page)), fill);
    EXPECT_TRUE(pageAppendEscaped(page, "\"\"\"")); // 1006
    EXPECT_EQ(pageLength(page), 1006u);
}

TEST_F(Page, ClearEmpties)
{
    pageAppend(page, "abc");
    pageClear(page);
    EXPECT_EQ(pageLength(page), 0u);
    EXPECT_STREQ(pageText(page), "");
}

} // namespace
