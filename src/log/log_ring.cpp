#include "log/log_ring.h"

#include <cstring>

namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

void logRingReset(LogRing& ring) { memset(&ring, 0, sizeof ring); }

void logRingPush(LogRing& ring, char level, int64_t timeMs, const char* text)
{
    ring.newest += 1;
    LogRingLine& line = ring.lines[ring.newest % kLogRingLines];
    line.number = ring.newest;
    line.timeMs = timeMs;
    line.level = level;
    // One byte past what is kept and one more: a text that ends there ends
    // within them, and its line feed is not kept.
    size_t n = strnlen(text, kLogRingText + 2);
    if (n <= kLogRingText + 1 && n > 0 && text[n - 1] == '\n')
        n -= 1;
    line.cut = n > kLogRingText;
    if (line.cut) {
        // Back to the start of the character the cut would split.
        n = kLogRingText;
        while (n > 0 && continuationByte(text[n]))
            n -= 1;
    }
    memcpy(line.text, text, n);
    line.text[n] = 0;
}

uint64_t logRingNewest(const LogRing& ring) { return ring.newest; }

uint64_t logRingOldest(const LogRing& ring)
{
    return ring.newest < kLogRingLines ? 1 : ring.newest - kLogRingLines + 1;
}

const LogRingLine* logRingLine(const LogRing& ring, uint64_t number)
{
    if (number == 0 || number > ring.newest || number < logRingOldest(ring))
        return nullptr;
    return &ring.lines[number % kLogRingLines];
}
