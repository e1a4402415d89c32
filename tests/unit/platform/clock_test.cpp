/*
 * Tests the clock helpers through a seam: the fixture swaps the seam's now, whole-second sleep and
 * microsecond sleep hooks for fakes, then restores the seam after each test. The fake now always
 * returns 100 s 500000 µs, and each sleep is recorded in microseconds in one list. Against these
 * fakes the tests check adding, deadline expiry, millisecond intervals and pauses. The one test
 * without the fixture reads the real clock between two CLOCK_MONOTONIC readings.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

TimeValue fixedNow{100, 500000};
TimeValue readFixed() { return fixedNow; }
std::vector<unsigned> slept;
// Seconds are recorded as microseconds so calls to both sleep hooks land in one list on one scale.
void sleepS(unsigned s) { slept.push_back(s * 1000000u); }
void sleepUs(unsigned us) { slept.push_back(us); }

class Clock : public testing::Test {
protected:
    void SetUp() override
    {
        clockSeam().now = readFixed;
        clockSeam().sleepSeconds = sleepS;
        clockSeam().sleepMicroseconds = sleepUs;
        // The list lives at file level, so it is emptied here or it would carry the previous
        // test's sleeps.
        slept.clear();
    }
    void TearDown() override { clockSeamRestore(); }
};

TEST_F(Clock, AddCarriesMicroseconds)
{
    TimeValue t{10, 600000};
    // 600000 + 900000 µs is 1500000, which carries one second: 10 + 1 + 1 = 12 s and 500000 µs
    // left.
    clockAdd(t, TimeValue{1, 900000});
    EXPECT_EQ(t.seconds, 12);
    EXPECT_EQ(t.microseconds, 500000);
    // 2500000 µs in one add carries more than a second: 500000 + 2500000 = 3000000 µs is 3 s, so
    // 12 + 3 = 15 s and 0 µs.
    clockAdd(t, TimeValue{0, 2500000});
    EXPECT_EQ(t.seconds, 15);
    EXPECT_EQ(t.microseconds, 0);
}

TEST_F(Clock, DeadlineTable)
{
    struct Case {
        TimeValue deadline;
        bool expired;
    } cases[] = {
        {{0, 0}, true},        // unset
        {{100, 500000}, true}, // equal to now counts as passed
        {{100, 499999}, true},
        {{100, 500001}, false},
        {{101, 0}, false},
        {{99, 999999}, true},
    };
    // The deadline is streamed into each failure so the failing row can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(clockExpired(c.deadline), c.expired) << c.deadline.seconds << "." << c.deadline.microseconds;
}

TEST_F(Clock, MsBetweenTruncates)
{
    EXPECT_EQ(clockMsBetween({10, 0}, {11, 0}), 1000);
    // From 10.999999 to 12.0 is 1000001 µs, and truncation gives 1000 ms, not 1001.
    EXPECT_EQ(clockMsBetween({10, 999999}, {12, 0}), 1000);
    EXPECT_EQ(clockMsBetween({10, 0}, {11, 1999}), 1001);
    EXPECT_EQ(clockMsBetween({10, 500000}, {10, 500999}), 0);
    // 11.1 minus 10.9 borrows a second: 200000 µs, so 200 ms.
    EXPECT_EQ(clockMsBetween({10, 900000}, {11, 100000}), 200);
}

TEST_F(Clock, PauseSplitsIntoSecondsAndMilliseconds)
{
    // 2500 ms becomes one 2 s sleep, recorded as 2000000, and one 500000 µs sleep; 1000 ms needs
    // no microsecond sleep and 0 ms needs no sleep at all.
    clockPauseMs(2500);
    EXPECT_EQ(slept, (std::vector<unsigned>{2000000, 500000}));
    slept.clear();
    clockPauseMs(1000);
    EXPECT_EQ(slept, (std::vector<unsigned>{1000000}));
    slept.clear();
    clockPauseMs(0);
    EXPECT_TRUE(slept.empty());
}

// Nanoseconds are truncated to microseconds so both kinds of reading compare on one scale.
int64_t microsecondsOf(const timespec& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000; }
int64_t microsecondsOf(const TimeValue& t) { return t.seconds * 1000000 + t.microseconds; }

// Read between two readings of the monotonic clock, it lies between them;
// the time of day (decades since 1970, set by whoever sets it) would not.
TEST(RealClock, IsTheMonotonicClock)
{
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    TimeValue now = clockNow();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_LE(microsecondsOf(before), microsecondsOf(now));
    EXPECT_LE(microsecondsOf(now), microsecondsOf(after));
    EXPECT_GE(now.microseconds, 0);
    EXPECT_LT(now.microseconds, 1000000);
    EXPECT_FALSE(now.seconds == 0 && now.microseconds == 0);
}

} // namespace
