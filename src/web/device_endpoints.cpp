#include "web/device_endpoints.h"

#include <cstdlib>

#include "hostlink/clink_packet.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
#include "web/field_render.h"
#include "web/page.h"

namespace {

DeviceEndpointsState theState{};

constexpr int32_t kMaxArguments = 255;

int32_t requestRow(uint8_t* packet, int32_t index)
{
    if (!beginMethodCall(packet, host::kNetworkManager, host::kDeviceInfo, 1) ||
        !appendNumberField(packet, static_cast<uint32_t>(index), TypeCode::Int))
        return 0;
    return sendToHost(packet);
}

// A row shows strings 0, 3 and 6 of the unit's list, as far as it has them;
// the row of index 0, the unit itself, is marked with a '*'.
void appendRow(StringList& list, int32_t index)
{
    pageAppend(theState.anyRow ? ",[\"" : "[\"");
    theState.anyRow = true;
    if (index == 0)
        pageAppend("*");
    const char* string = nextString(list);
    pageAppendEscaped(string ? string : "");
    for (int32_t j = 1; j <= 6; ++j) {
        string = nextString(list);
        if (string == nullptr)
            break;
        if (j == 3 || j == 6) {
            pageAppend("\",\"");
            pageAppendEscaped(string);
        }
    }
    pageAppend("\"]");
}

} // namespace

DeviceEndpointsState& deviceEndpointsState() { return theState; }

int32_t devtblHandler(int32_t step, uint8_t* packet, char*)
{
    // The number of deviceInfo answers expected so far: 0 while the count
    // is awaited, then the index of the next row to ask for.
    int32_t& expected = handlerState();
    if (step == 0) {
        expected = 0;
        if (!beginMethodCall(packet, host::kNetworkManager, host::kTotalDevices, 0))
            return 0;
        return sendToHost(packet);
    }
    if (expected == 0) {
        // Without a count there is no table to walk.
        if (!replySucceeded(packet))
            return 0;
        uint32_t cursor = kOffsetBody;
        theState.deviceCount = readIntField(packet, cursor);
        theState.anyRow = false;
        pageAppend("{\"DevTable\":[");
    } else {
        // A failed answer adds no row; the walk goes on.
        StringList list{};
        if (openReplyList(packet, list))
            appendRow(list, expected - 1);
        if (expected >= theState.deviceCount) {
            pageAppend("]}");
            return 0;
        }
    }
    int32_t index = expected;
    expected += 1;
    return requestRow(packet, index);
}

int32_t invokeHandler(int32_t step, uint8_t* packet, char* parameters)
{
    if (step == 1) {
        if (!replySucceeded(packet))
            return 0;
        FieldView field{};
        if (fieldAt(packet, kOffsetBody, field))
            renderField(field);
        else
            pageAppend("{}");
        return 0;
    }
    if (step != 0)
        return 0;
    char* cursor = parameters;
    char* pieces[3];
    splitPath(cursor, pieces, 3);
    long long count = strtoll(pieces[2], nullptr, 0);
    if (count < 0 || count > kMaxArguments)
        return 0;
    if (!beginMethodCall(packet, pieces[0], pieces[1], static_cast<uint32_t>(count)))
        return 0;
    readdress(packet, kWebId, 0);
    for (long long i = 0; i < count; ++i) {
        if (!appendArgumentsFromPath(packet, cursor))
            return 0;
    }
    return sendToHost(packet);
}
