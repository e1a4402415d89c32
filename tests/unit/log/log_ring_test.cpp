/*
 * Checks the in-memory line ring on its own. logRingPush stores a level, a millisecond time and a
 * text under the next line number. logRingNewest and logRingOldest give the range of numbers still
 * held, and logRingLine looks a line up by number, answering nullptr outside that range. Once more
 * than kLogRingLines lines have been pushed, the oldest are dropped. Texts lose their final line
 * feed and are cut to kLogRingText bytes without splitting a UTF-8 character.
 */
#include "log/log_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class LogRingTest : public testing::Test {
protected:
    std::unique_ptr<LogRing> ring = std::make_unique<LogRing>();
    // Each test starts from an empty ring, where the newest number is 0 and the oldest is 1.
    void SetUp() override { logRingReset(*ring); }
};

TEST_F(LogRingTest, KeepsTheLastLinesByNumber)
{
    EXPECT_EQ(logRingNewest(*ring), 0u);
    EXPECT_EQ(logRingOldest(*ring), 1u);
    // Line numbers start at 1, so 0 never names a line, and an empty ring holds none.
    EXPECT_EQ(logRingLine(*ring, 0), nullptr);
    EXPECT_EQ(logRingLine(*ring, 1), nullptr);
    for (int i = 1; i <= 100; ++i)
        logRingPush(*ring, i % 2 ? 'i' : 'r', 1000 + i, ("line " + std::to_string(i) + "\n").c_str());
    EXPECT_EQ(logRingNewest(*ring), 100u);
    // After 100 pushes only the last kLogRingLines remain, so the oldest number is 100 -
    // kLogRingLines + 1.
    EXPECT_EQ(logRingOldest(*ring), 100u - kLogRingLines + 1);
    EXPECT_EQ(logRingLine(*ring, 100 - kLogRingLines), nullptr) << "pushed out";
    EXPECT_EQ(logRingLine(*ring, 101), nullptr) << "not yet written";
    for (uint64_t n = logRingOldest(*ring); n <= 100; ++n) {
        const LogRingLine* line = logRingLine(*ring, n);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->number, n);
        EXPECT_EQ(line->timeMs, static_cast<int64_t>(1000 + n));
        EXPECT_EQ(line->level, n % 2 ? 'i' : 'r');
        EXPECT_EQ(line->text, "line " + std::to_string(n));
        EXPECT_FALSE(line->cut);
    }
}

TEST_F(LogRingTest, TextsAreKeptWithoutTheirLineFeedAndCutBetweenCharacters)
{
    std::string euro;
    for (int i = 0; i < 100; ++i)
        euro += "\xe2\x82\xac"; // three bytes each: 66 fit in 200
    // Only a single trailing line feed is dropped, while inner ones are kept. cut is set whenever
    // anything past the kept bytes is lost, as "\nmore" after kLogRingText characters is. With the
    // euro signs, the cut stops after the 66th whole sign instead of keeping the first bytes of
    // the 67th.
    struct Case {
        std::string text;
        std::string kept;
        bool cut;
    } cases[] = {
        {"plain\n", "plain", false},
        {"no line feed", "no line feed", false},
        {"two\nlines\n", "two\nlines", false},
        {std::string(kLogRingText, 'x') + "\n", std::string(kLogRingText, 'x'), false},
        {std::string(kLogRingText + 1, 'x'), std::string(kLogRingText, 'x'), true},
        {std::string(kLogRingText, 'x') + "\nmore", std::string(kLogRingText, 'x'), true},
        {euro, euro.substr(0, 66 * 3), true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        logRingPush(*ring, 'i', 0, c.text.c_str());
        const LogRingLine* line = logRingLine(*ring, logRingNewest(*ring));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text, c.kept) << c.text;
        EXPECT_EQ(line->cut, c.cut) << c.text;
    }
}

} // namespace
