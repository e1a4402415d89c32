// Prints, as one JSON object, the daemon's values that the control panel
// copies into panel/js/limits.js, each under the daemon's own name, taken
// from the daemon's code itself (its constants as compiled, its functions,
// an endpoint driven as the front end drives it); limits.unit.test.mjs
// compares them with the panel's copies.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/forwarder.h"
#include "hostlink/typed_fields.h"
#include "web/event_endpoint.h"
#include "web/file_endpoints.h"
#include "web/page.h"
#include "web/web_front.h"
#include "web/web_request.h"

namespace {

std::string quoted(const char* text)
{
    std::string out = "\"";
    for (const char* c = text; *c != 0; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

// Whether /setlistsetting sends the first chunk of this parameter text: it
// sends nothing for a list with an item that no chunk can hold.
bool listChunkSent(const std::string& text)
{
    std::vector<char> parameters(text.begin(), text.end());
    parameters.push_back(0);
    WebRequest request{};
    if (!pageAllocate(request.page, 0))
        return false;
    uint8_t packet[512] = {};
    request.parameters = parameters.data();
    request.step = 0;
    int32_t sent = endpointSetListSetting(request, packet);
    pageRelease(request.page);
    return sent > 0;
}

// The longest item (in bytes) stored for a list of this name.
int longestListItem(const std::string& name)
{
    int length = 0;
    while (length < 1024 && listChunkSent(name + "/" + std::string(static_cast<size_t>(length) + 1, 'i')))
        length += 1;
    return length;
}

} // namespace

int main()
{
    std::string out = "{";
    auto add = [&out](const char* name, const std::string& json) {
        out += out.size() > 1 ? ",\n\"" : "\n\"";
        out += name;
        out += "\":" + json;
    };
    add("kPageContentLimit", std::to_string(kPageContentLimit));
    add("kWebHeaderBlock", quoted(kWebHeaderBlock));
    add("kWebTimeoutObject", quoted(kWebTimeoutObject));
    add("kWebIdleTickLimit", std::to_string(kWebIdleTickLimit));
    add("kForwarderTick", std::to_string(kForwarderTick.seconds * 1000 + kForwarderTick.microseconds / 1000));
    add("kWebMaxSettingNames", std::to_string(kWebMaxSettingNames));
    add("endpointSetListSetting", std::to_string(longestListItem("")));

    // The room for lists of longer names (the panel takes plain ASCII names
    // only), past the 32 bytes a page shows of a name as well: each chunk
    // carries the whole name.
    std::string rooms = "{";
    for (const char* name : {"L", "Favourites", "ThirtyTwoBytesLongNameForTheList",
                             "AListNameOfFortyBytesThatIsSentWhole.txt"}) {
        rooms += rooms.size() > 1 ? "," : "";
        rooms += quoted(name) + ":" + std::to_string(longestListItem(name));
    }
    add("listItemRooms", rooms + "}");

    std::string types = "[";
    for (unsigned code = 0; code <= kFieldLastType; ++code)
    {
        const char* name = fieldTypeName(static_cast<uint8_t>(code));
        types += (code ? "," : "") + (name ? quoted(name) : std::string("null"));
    }
    add("fieldTypeName", types + "]");

    std::string events = "[";
    for (unsigned long key = 1; updateMemberName(key) != nullptr; ++key)
        events += (key > 1 ? "," : "") + quoted(updateMemberName(key));
    add("updateMemberName", events + "]");

    printf("%s\n}\n", out.c_str());
    return 0;
}
