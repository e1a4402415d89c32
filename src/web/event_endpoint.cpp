#include "web/event_endpoint.h"

#include <cctype>
#include <cstdlib>

#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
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

// The member one event adds to the page: nothing for key 0, a fixed name for
// the known keys, the key text itself for any other number.
void appendEvent(PageBuffer& page, const char* key, const char* value)
{
    if (*key == 0)
        return;
    unsigned long code = eventCode(key);
    if (code == 0)
        return;
    if (code < kKnownKeys) {
        key = kMembers[code].name;
        if (!kMembers[code].showsValue)
            value = "";
    }
    pageStringMember(page, key, value);
}

} // namespace

int32_t updateHandler(WebRequest& request, uint8_t* packet)
{
    PageBuffer& page = request.page;
    if (request.step == 0) {
        if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kGetEvents, 0))
            return 0;
        return endpointSend(packet);
    }
    StringList list{};
    if (!endpointReplyList(packet, list) || !pageOpen(page, "{", "}"))
        return 0;
    // Keys and values come in pairs; a last key without its value reads an empty one.
    while (const char* key = fieldNextString(list)) {
        const char* value = fieldNextString(list);
        appendEvent(page, key, value ? value : "");
    }
    pageClose(page);
    return 0;
}
