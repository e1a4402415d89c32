/*
 * Sends every time read and sleep through a seam of function pointers, by default the monotonic
 * clock, gettimeofday, sleep and usleep, which tests can swap and restore; the helpers do
 * arithmetic on (seconds, microseconds) pairs.
 */
#include "platform/clock.h"

#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {

TimeValue monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut to whole microseconds: 1999999 ns gives 1999 µs.
    return TimeValue{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

TimeValue wallClockNow()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return TimeValue{static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

void realSleepSeconds(unsigned seconds) { sleep(seconds); }
void realSleepMicroseconds(unsigned microseconds) { usleep(microseconds); }

constexpr ClockSeam kRealClock{monotonicNow, realSleepSeconds, realSleepMicroseconds, wallClockNow};
ClockSeam seam = kRealClock;

} // namespace

ClockSeam& clockSeam() { return seam; }
void clockSeamRestore() { seam = kRealClock; }

TimeValue clockNow() { return seam.now(); }

TimeValue clockWallNow() { return seam.wallNow(); }

int64_t clockWallMs()
{
    TimeValue t = clockWallNow();
    return t.seconds * 1000 + t.microseconds / 1000;
}

void clockAdd(TimeValue& t, const TimeValue& d)
{
    t.seconds += d.seconds;
    t.microseconds += d.microseconds;
    // Carries whole seconds: 1.9 s plus 0.3 s gives 2 and 1200000 µs, then 3 and 200000 µs.
    while (t.microseconds > 999999) {
        t.seconds += 1;
        t.microseconds -= 1000000;
    }
}

int32_t clockCompare(const TimeValue& a, const TimeValue& b)
{
    if (a.seconds != b.seconds)
        return a.seconds < b.seconds ? -1 : 1;
    // With equal seconds, normalized microseconds differ by at most 999999, which fits in int32.
    return static_cast<int32_t>(a.microseconds - b.microseconds);
}

bool clockExpired(const TimeValue& deadline)
{
    if (deadline.seconds == 0 && deadline.microseconds == 0)
        return true;
    return clockCompare(clockNow(), deadline) >= 0;
}

int32_t clockMsBetween(const TimeValue& start, const TimeValue& end)
{
    // Borrows a second when needed: from (5, 900000) to (7, 100000) is (7-5-1)*1000 + 200000/1000
    // = 1200 ms.
    if (start.microseconds <= end.microseconds)
        return static_cast<int32_t>((end.seconds - start.seconds) * 1000 +
                                    (end.microseconds - start.microseconds) / 1000);
    return static_cast<int32_t>((end.seconds - start.seconds - 1) * 1000 +
                                (1000000 - start.microseconds + end.microseconds) / 1000);
}

void clockPauseMs(uint32_t milliseconds)
{
    // 2500 ms sleeps 2 s, then 500000 µs, so usleep is never given a full second.
    if (milliseconds / 1000 != 0)
        seam.sleepSeconds(milliseconds / 1000);
    if (milliseconds % 1000 != 0)
        seam.sleepMicroseconds((milliseconds % 1000) * 1000);
}
