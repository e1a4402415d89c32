/*
 * Builds the status JSON object from figures the daemon keeps itself: serial-link counters, web
 * counters, peer traffic from a registered callback, and descriptor and memory figures.
 * endpointStatus opens the outer object, and each helper adds one named member or nested object to
 * the same page buffer. A nested object is filled and closed only when its opening fits. The
 * handler returns 0 at its first step, so the front end finishes the page without sending anything
 * to the host.
 */
#include "web/status_endpoint.h"

#include <cinttypes>
#include <cstdio>

#include "hostlink/serial_port.h"
#include "platform/build_version.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "platform/process_figures.h"
#include "web/page.h"
#include "web/web_counters.h"

namespace {

// Null until statusSetPeerSource is called; peers() then reports every figure as zero.
StatusPeerSource peerSource = nullptr;

void number(PageBuffer& page, const char* name, int64_t value)
{
    // 24 bytes hold any int64_t in decimal with its sign and terminator, which is at most 20
    // characters.
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, value);
    pageBegin(page);
    pageAppend(page, "\"");
    pageAppend(page, name);
    pageAppend(page, "\":");
    pageAppend(page, text);
    pageEnd(page);
}

// A figure that may be unknown (-1): null then.
void numberOrNull(PageBuffer& page, const char* name, int64_t value)
{
    if (value >= 0) {
        number(page, name, value);
        return;
    }
    pageBegin(page);
    pageAppend(page, "\"");
    pageAppend(page, name);
    pageAppend(page, "\":null");
    pageEnd(page);
}

// Callers add members and call pageClose only when this returns true, so an opening that did not
// fit is never closed.
bool openObject(PageBuffer& page, const char* name)
{
    pageBegin(page);
    pageAppend(page, "\"");
    pageAppend(page, name);
    pageAppend(page, "\":{");
    return pageEndOpening(page, "}");
}

void hostLine(PageBuffer& page)
{
    const SerialCounters& c = serialCounters();
    if (!openObject(page, "Host"))
        return;
    number(page, "FramesIn", c.framesIn);
    number(page, "FramesOut", c.framesOut);
    number(page, "BadCheckBytes", c.badCheckBytes);
    number(page, "BadHeaders", c.badHeaders);
    number(page, "ReadTimeouts", c.readTimeouts);
    number(page, "QueuedFrames", serialQueuedFrames());
    number(page, "QueuedBytes", serialQueuedBytes());
    number(page, "Dropped", c.framesDropped);
    // An all-zero lastHeard means no frame has been heard yet, so SilentMs is null rather than the
    // time since the clock's zero.
    bool heard = c.lastHeard.seconds != 0 || c.lastHeard.microseconds != 0;
    numberOrNull(page, "SilentMs", heard ? clockMsBetween(c.lastHeard, clockNow()) : -1);
    pageClose(page);
}

void webFront(PageBuffer& page)
{
    const WebCounters& c = webCounters();
    if (!openObject(page, "Web"))
        return;
    // This request is among them.
    number(page, "Requests", c.requests);
    number(page, "TimeOuts", c.timeouts);
    number(page, "PagesCut", c.pagesCut);
    pageClose(page);
}

void peers(PageBuffer& page)
{
    // Value-initialised, so with no source every peer figure is 0.
    StatusPeers p = peerSource ? peerSource() : StatusPeers{};
    if (!openObject(page, "Peers"))
        return;
    number(page, "Units", p.units);
    if (openObject(page, "Out")) {
        number(page, "Sent", p.outSent);
        number(page, "Answered", p.outAnswered);
        number(page, "TimedOut", p.outTimedOut);
        number(page, "Failed", p.outFailed);
        number(page, "Abandoned", p.outAbandoned);
        pageClose(page);
    }
    if (openObject(page, "In")) {
        number(page, "Received", p.inReceived);
        number(page, "Answered", p.inAnswered);
        number(page, "TimedOut", p.inTimedOut);
        number(page, "Refused", p.inRefused);
        pageClose(page);
    }
    pageClose(page);
}

void process(PageBuffer& page)
{
    if (openObject(page, "Descriptors")) {
        number(page, "Open", ioSeam().descriptorsInUse());
        number(page, "Limit", ioSeam().descriptorLimit());
        pageClose(page);
    }
    numberOrNull(page, "ResidentKiB", processResidentKiB());
}

} // namespace

void statusSetPeerSource(StatusPeerSource source) { peerSource = source; }

int32_t endpointStatus(WebRequest& request, uint8_t*)
{
    PageBuffer& page = request.page;
    // Even when the opening brace does not fit, returning 0 still ends the request with what the
    // page already holds.
    if (!pageOpen(page, "{", "}"))
        return 0;
    pageStringMember(page, "Version", buildVersion());
    number(page, "Uptime", webUptimeSeconds());
    hostLine(page);
    webFront(page);
    peers(page);
    process(page);
    pageClose(page);
    return 0;
}
