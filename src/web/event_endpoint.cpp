#include "web/event_endpoint.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
#include "web/event_ring.h"
#include "web/page.h"

namespace {

struct EventMember {
    const char* name;
    bool showsValue; // the others always carry the empty value
};

// By event key, 0 to 14.
constexpr EventMember kMembers[] = {
    {nullptr, false},
    {"MaxEventsExceeded", false},
    {"Transport", true},
    {"Setting", true},
    {"AllSetting", false},
    {"FileName", true},
    {"TextMsg", true},
    {"DevTable", false},
    {"TimeCode", false},
    {"DeviceName", true},
    {"DisplayedTimeCode", true},
    {"MessageBoxClosed", false},
    {"InputGainChanged", true},
    {"InputDelayChanged", true},
    {"VideoTimingChanged", true},
};
constexpr unsigned long kKnownKeys = sizeof kMembers / sizeof kMembers[0];

// Automatic base; a key that does not begin with a digit counts as 0.
unsigned long eventCode(const char* key)
{
    if (!isdigit(static_cast<unsigned char>(key[0])))
        return 0;
    return strtoul(key, nullptr, 0);
}

// The member one event adds to a page: none for key 0 or an empty key, a
// fixed name for the known keys (those whose value is always empty show
// it so), the key text itself for any other number. False when the event
// adds nothing.
bool eventMember(const char* key, const char*& name, const char*& value)
{
    if (*key == 0)
        return false;
    unsigned long code = eventCode(key);
    if (code == 0)
        return false;
    name = key;
    if (code < kKnownKeys) {
        name = kMembers[code].name;
        if (!kMembers[code].showsValue)
            value = "";
    }
    return true;
}

EventRing theRing{};

// What a client that missed events is told: the host's own word for it.
const char* const kLostMember = kMembers[1].name;

constexpr const char* kSinceForm = "since=";
// What a cursor page's tail may take: ,"Next": with twenty digits and
// ,"More":true.
constexpr uint32_t kCursorTailRoom = 8 + 20 + 12;

// {"name":"value"}, one item of the event list.
bool appendEventItem(PageBuffer& page, const char* name, const char* value)
{
    pageBegin(page);
    pageAppend(page, "{\"");
    pageAppendEscaped(page, name);
    pageAppend(page, "\":\"");
    pageAppendEscaped(page, value);
    pageAppend(page, "\"}");
    return pageEnd(page);
}

void appendNumberMember(PageBuffer& page, const char* name, uint64_t n)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    pageBegin(page);
    pageAppend(page, "\"");
    pageAppend(page, name);
    pageAppend(page, "\":");
    pageAppend(page, digits);
    pageEnd(page);
}

// {"Events":[{...},...],"Next":N} with the events after `after`, as many
// whole ones as the page holds; "More":true when some had to wait for the
// next page, which the client asks for with since=N.
void appendEventsAfter(PageBuffer& page, uint64_t after)
{
    pageExpectCuts(page);
    if (!pageOpen(page, "{", "}"))
        return;
    pageBegin(page);
    pageAppend(page, "\"Events\":[");
    if (!pageEndOpening(page, "]"))
        return;
    pageKeepRoom(page, kCursorTailRoom);
    uint64_t next = eventRingNewest(theRing);
    bool more = false;
    EventCursor cursor{};
    EventSeek seek = after == 0 ? EventSeek::Found : eventRingSeek(theRing, after, cursor);
    if (seek != EventSeek::Found) {
        // Events this client never saw are gone, or its number is from
        // another run of the daemon: it reads everything again, as after
        // the host's own overflow.
        appendEventItem(page, kLostMember, "");
    } else if (after != 0) {
        static EventView event;
        bool shown = false;
        while (eventRingNext(theRing, cursor, event)) {
            if (appendEventItem(page, event.name, event.value)) {
                shown = true;
                next = event.number;
                continue;
            }
            if (!shown) {
                // One event that no page can hold: told as lost, and passed.
                appendEventItem(page, kLostMember, "");
                next = event.number;
            }
            more = next < eventRingNewest(theRing);
            break;
        }
        if (!more)
            next = eventRingNewest(theRing);
    }
    pageClose(page);
    pageGiveRoom(page, kCursorTailRoom);
    appendNumberMember(page, "Next", next);
    if (more) {
        pageBegin(page);
        pageAppend(page, "\"More\":true");
        pageEnd(page);
    }
    pageClose(page);
}

} // namespace

int32_t endpointUpdate(WebRequest& request, uint8_t* packet)
{
    PageBuffer& page = request.page;
    if (request.step == 0) {
        if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kGetEvents, 0))
            return 0;
        return endpointSend(packet);
    }
    StringList list{};
    if (!endpointReplyList(packet, list))
        return 0;
    const char* parameters = request.parameters ? request.parameters : "";
    bool since = strncmp(parameters, kSinceForm, strlen(kSinceForm)) == 0;
    // The plain form's page lists what this poll took, as it always has.
    bool listed = !since && pageOpen(page, "{", "}");
    // Keys and values come in pairs; a last key without its value reads an empty one.
    while (const char* key = fieldNextString(list)) {
        const char* value = fieldNextString(list);
        const char* name = nullptr;
        if (value == nullptr)
            value = "";
        if (!eventMember(key, name, value))
            continue;
        eventRingPush(theRing, name, value);
        if (listed)
            pageStringMember(page, name, value);
    }
    if (listed)
        pageClose(page);
    if (since)
        appendEventsAfter(page, endpointCursorNumber(parameters + strlen(kSinceForm)));
    return 0;
}

EventRing& updateRing() { return theRing; }

const char* updateMemberName(unsigned long key) { return key < kKnownKeys ? kMembers[key].name : nullptr; }

void updateStartRing(uint64_t base) { eventRingInit(theRing, base); }
