// Time as the daemon sees it: (seconds, microseconds) pairs on the monotonic
// clock, so that a change of the wall clock (set at boot, by the host, by DHCP)
// can neither stall the periodic duties nor fire every deadline at once.
#pragma once

#include <cstdint>

struct TimeValue {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};

// Read in one place so that deadline logic can be driven with chosen times.
struct ClockSeam {
    TimeValue (*now)();
    void (*sleepSeconds)(unsigned seconds);
    void (*sleepMicroseconds)(unsigned microseconds);
    // The time of day: for time stamps a person reads, never for a deadline.
    TimeValue (*wallNow)();
};

TimeValue clockNow();
// The time of day (seconds and microseconds since 1970).
TimeValue clockWallNow();
// The time of day in milliseconds since 1970.
int64_t clockWallMs();

// Adds d to t, carrying microseconds above 999999 into seconds.
void clockAdd(TimeValue& t, const TimeValue& d);
// True when now is at or past the deadline, and for an unset (0, 0) deadline.
bool clockExpired(const TimeValue& deadline);
// Whole milliseconds from start to end, truncated.
int32_t clockMsBetween(const TimeValue& start, const TimeValue& end);
// Sleeps whole seconds, then the remaining milliseconds, each step only
// when its amount is non-zero.
void clockPauseMs(uint32_t milliseconds);

// Test hooks: exported for the tests; no other room calls these.
ClockSeam& clockSeam();
void clockSeamRestore();
// Only the sign of the result is meaningful.
int32_t clockCompare(const TimeValue& a, const TimeValue& b);
