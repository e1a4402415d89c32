#include "platform/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TimeValue fixedNow{100, 500000};
TimeValue readFixed() { return fixedNow; }
std::vector<unsigned> slept;
void sleepS(unsigned s) { slept.push_back(s * 1000000u); }
void sleepUs(unsigned us) { slept.push_back(us); }

class Clock : public testing::Test {
protected:
    void SetUp() override
    {
        clockSeam().now = readFixed;
        clockSeam().sleepSeconds = sleepS;
        clockSeam().sleepMicroseconds = sleepUs;
        slept.clear();
    }
    void TearDown() override { restoreClockSeam(); }
};

TEST_F(Clock, AddCarriesMicroseconds)
{
    TimeValue t{10, 600000};
    timevalAdd(t, TimeValue{1, 900000});
    EXPECT_EQ(t.seconds, 12);
    EXPECT_EQ(t.microseconds, 500000);
    timevalAdd(t, TimeValue{0, 2500000});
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
    for (const Case& c : cases)
        EXPECT_EQ(deadlineExpired(c.deadline), c.expired) << c.deadline.seconds << "." << c.deadline.microseconds;
}

TEST_F(Clock, MsBetweenTruncates)
{
    EXPECT_EQ(msBetween({10, 0}, {11, 0}), 1000);
    EXPECT_EQ(msBetween({10, 999999}, {12, 0}), 1000);
    EXPECT_EQ(msBetween({10, 0}, {11, 1999}), 1001);
    EXPECT_EQ(msBetween({10, 500000}, {10, 500999}), 0);
    EXPECT_EQ(msBetween({10, 900000}, {11, 100000}), 200);
}

TEST_F(Clock, PauseSplitsIntoSecondsMillisecondsAndExtra)
{
    pauseMs(2500, 7);
    EXPECT_EQ(slept, (std::vector<unsigned>{2000000, 500000, 7}));
    slept.clear();
    pauseMs(1000, 0);
    EXPECT_EQ(slept, (std::vector<unsigned>{1000000}));
    slept.clear();
    pauseMs(0, 0);
    EXPECT_TRUE(slept.empty());
}

TEST(RealClock, IsMonotonicAndNeverUnset)
{
    TimeValue a = timeNow();
    TimeValue b = timeNow();
    EXPECT_LE(timevalCompare(a, b), 0);
    EXPECT_FALSE(a.seconds == 0 && a.microseconds == 0);
}

} // namespace
