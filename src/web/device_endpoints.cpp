#include "web/device_endpoints.h"

#include <cstdlib>

#include "hostlink/clink_packet.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
#include "web/field_render.h"
#include "web/page.h"

namespace {

constexpr int32_t kMaxArguments = 255;
// The rows of a device table.
constexpr int32_t kDevtblMaxRows = 128;

int32_t requestRow(uint8_t* packet, int32_t index)
{
    if (!fieldBeginMethodCall(packet, host::kNetworkManager, host::kDeviceInfo, 1) ||
        !fieldAppendNumber(packet, static_cast<uint32_t>(index), TypeCode::Int))
        return 0;
    return endpointSend(packet);
}

// A row shows strings 0, 3 and 6 of the unit's list, as far as it has them;
// the row of index 0, the unit itself, is marked with a '*'.
void appendRow(PageBuffer& page, StringList& list, int32_t index)
{
    pageBegin(page);
    pageAppend(page, "[\"");
    if (index == 0)
        pageAppend(page, "*");
    const char* string = fieldNextString(list);
    pageAppendEscaped(page, string ? string : "");
    for (int32_t j = 1; j <= 6; ++j) {
        string = fieldNextString(list);
        if (string == nullptr)
            break;
        if (j == 3 || j == 6) {
            pageAppend(page, "\",\"");
            pageAppendEscaped(page, string);
        }
    }
    pageAppend(page, "\"]");
    pageEnd(page);
}

} // namespace

int32_t endpointDevtbl(WebRequest& request, uint8_t* packet)
{
    DeviceWalk& walk = request.devices;
    if (request.step == 0) {
        if (!fieldBeginMethodCall(packet, host::kNetworkManager, host::kTotalDevices, 0))
            return 0;
        return endpointSend(packet);
    }
    // The answers before this one: none while the count is awaited, then
    // one per row asked for, so also the index of the next row to ask for.
    int32_t expected = request.step - 1;
    if (expected == 0) {
        // Without a count there is no table to walk.
        if (!packetReplySucceeded(packet))
            return 0;
        uint32_t cursor = kPacketOffsetBody;
        walk.deviceCount = fieldReadInt(packet, cursor);
        if (!pageOpen(request.page, "{\"DevTable\":[", "]}"))
            return 0;
    } else {
        // A failed answer adds no row; the walk goes on.
        StringList list{};
        if (endpointReplyList(packet, list))
            appendRow(request.page, list, expected - 1);
        // The table has no more rows than the unit's own device table,
        // whatever count the host gives: the one web request is not held
        // for longer than that walk.
        if (expected >= walk.deviceCount || expected >= kDevtblMaxRows) {
            pageClose(request.page);
            return 0;
        }
    }
    return requestRow(packet, expected);
}

int32_t endpointInvoke(WebRequest& request, uint8_t* packet)
{
    if (request.step == 1) {
        if (!packetReplySucceeded(packet))
            return 0;
        FieldView field{};
        if (fieldAt(packet, kPacketOffsetBody, field))
            renderField(request.page, field);
        else
            pageAppend(request.page, "{}");
        return 0;
    }
    if (request.step != 0)
        return 0;
    char* cursor = request.parameters;
    char* pieces[3];
    fieldSplitPath(cursor, pieces, 3);
    long long count = strtoll(pieces[2], nullptr, 0);
    if (count < 0 || count > kMaxArguments)
        return 0;
    if (!fieldBeginMethodCall(packet, pieces[0], pieces[1], static_cast<uint32_t>(count)))
        return 0;
    for (long long i = 0; i < count; ++i) {
        if (!fieldAppendPathArguments(packet, cursor))
            return 0;
    }
    return endpointSend(packet);
}
