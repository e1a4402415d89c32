// The unit's recent log lines, kept whatever outputs the channel has open,
// so a browser can show what the daemon is doing without a rebuild or a
// viewer on the network. A fixed ring in static storage: the last
// kLogRingLines lines, each numbered from 1 in the order the daemon emitted
// them, with its time of day, its level and its text.
#pragma once

#include <cstdint>

constexpr uint32_t kLogRingLines = 64;
// Bytes of a line's text kept (the rest is cut, between two characters):
// room for every fixed line and most of a request URI; the pages that the
// request lines quote are cut.
constexpr uint32_t kLogRingText = 200;

struct LogRingLine {
    uint64_t number; // 0: the slot was never written
    int64_t timeMs;  // time of day, milliseconds since 1970
    char level;
    bool cut; // the text was longer than kLogRingText
    char text[kLogRingText + 1];
};

struct LogRing {
    LogRingLine lines[kLogRingLines];
    uint64_t newest; // the newest line's number; 0 before the first
};

void logRingReset(LogRing& ring);
// Keeps one line: its text without the line feed that ends it, cut between
// two characters when it is longer than kLogRingText.
void logRingPush(LogRing& ring, char level, int64_t timeMs, const char* text);
uint64_t logRingNewest(const LogRing& ring);
// The oldest line's number still held; newest + 1 while none is.
uint64_t logRingOldest(const LogRing& ring);
// The line of that number, or nullptr when it is not held.
const LogRingLine* logRingLine(const LogRing& ring, uint64_t number);
