/*
 * Holds the web front end's counters and derives whole seconds of uptime from their start time.
 */
#include "web/web_counters.h"

namespace {

WebCounters counters{};

} // namespace

WebCounters& webCounters() { return counters; }

int64_t webUptimeSeconds()
{
    TimeValue now = clockNow();
    int64_t ms = (now.seconds - counters.started.seconds) * 1000 + (now.microseconds - counters.started.microseconds) / 1000;
    return ms / 1000;
}
