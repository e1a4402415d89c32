/*
 * Serves the timecode, frame-rate, transport-state and transport-command pages, each as a chain of
 * host method calls driven by request.step. Step 0 writes a call into the packet area and returns
 * its length for sending. Each later step reads the host's answer from the same area, then either
 * writes the next call or returns 0 to end the request. The value pages show the answer as bare
 * text, the state page combines two answers into one JSON object, and the command page ends on the
 * host's reply without a body.
 */
#include "web/transport_endpoints.h"

#include <cstring>

#include "hostlink/clink_packet.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
#include "web/page.h"
#include "web/utf8_text.h"

namespace {

// Returns the length from endpointSend, or 0 when the call does not fit, which ends the request
// without a body.
int32_t callWithoutArguments(uint8_t* packet, const char* signature)
{
    if (!fieldBeginMethodCall(packet, host::kRemoteApi, signature, 0))
        return 0;
    return endpointSend(packet);
}

// The answer is shown as it comes, without quotes: these two pages are bare text.
int32_t showValueText(WebRequest& request, uint8_t* packet, const char* signature)
{
    if (request.step == 0)
        return callWithoutArguments(packet, signature);
    if (const char* text = endpointReplyText(packet))
        pageAppendText(request.page, text);
    return 0;
}

struct TransportCommand {
    const char* word;
    const char* signature;
    bool hasSpeed;
    uint8_t speed; // 0 winds at the slower speed, 1 at sixteen times
};

// Matched whole with strcmp, so "rw" and "rw2" are the same command, and "ff16" sends
// FastForwardPlay with speed 1.
constexpr TransportCommand kCommands[] = {
    {"rw", host::kFastReversePlay, true, 0},  {"rw2", host::kFastReversePlay, true, 0},
    {"rw16", host::kFastReversePlay, true, 1}, {"play", host::kPlay, false, 0},
    {"ff", host::kFastForwardPlay, true, 0},  {"ff2", host::kFastForwardPlay, true, 0},
    {"ff16", host::kFastForwardPlay, true, 1}, {"stop", host::kStop, false, 0},
    {"rec", host::kRecord, false, 0},
};

constexpr const char kPlayFilePrefix[] = "play=";

} // namespace

int32_t endpointTmcode(WebRequest& request, uint8_t* packet)
{
    return showValueText(request, packet, host::kDisplayedTimecode);
}

int32_t endpointFramerate(WebRequest& request, uint8_t* packet)
{
    return showValueText(request, packet, host::kDisplayedFrameRate);
}

int32_t endpointTransport(WebRequest& request, uint8_t* packet)
{
    if (request.step == 0)
        return callWithoutArguments(packet, host::kTransportStateString);
    // A refused answer at either step returns 0, so the page keeps only its header block.
    if (!packetReplySucceeded(packet))
        return 0;
    const char* text = endpointReplyText(packet);
    // The first answer is the state, the second the file's name.
    if (request.step == 1) {
        // At most 15 bytes, cut between characters.
        utf8CopyCut(request.transport.transportText, kWebTransportTextSize, text ? text : "");
        // The state is copied out first because this call overwrites the packet area holding it;
        // request.transport keeps the copy until step 2.
        return callWithoutArguments(packet, host::kCurrentFileName);
    }
    // A missing or empty file name is shown as "undef".
    const char* name = (text && *text) ? text : "undef";
    PageBuffer& page = request.page;
    if (!pageOpen(page, "{", "}"))
        return 0;
    pageStringMember(page, "Transport", request.transport.transportText);
    pageStringMember(page, "FileName", name);
    pageClose(page);
    return 0;
}

int32_t endpointSetTransport(WebRequest& request, uint8_t* packet)
{
    // The host's reply to the command arrives at step 1 and ends the request with no body written.
    if (request.step != 0)
        return 0;
    char* parameters = request.parameters;
    for (const TransportCommand& command : kCommands) {
        if (strcmp(parameters, command.word) != 0)
            continue;
        if (!fieldBeginMethodCall(packet, host::kRemoteApi, command.signature, command.hasSpeed ? 1 : 0))
            return 0;
        if (command.hasSpeed && !fieldAppendNumber(packet, command.speed, TypeCode::Int))
            return 0;
        return endpointSend(packet);
    }
    // Plain "play" is caught by the table above, so only "play=name" gets here; the text is
    // percent-decoded in place, and the name starts 5 bytes in.
    if (strncmp(parameters, kPlayFilePrefix, sizeof kPlayFilePrefix - 1) == 0) {
        fieldPercentDecode(parameters);
        const char* name = parameters + (sizeof kPlayFilePrefix - 1);
        if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kPlayFile, 1) || !fieldAppendString(packet, name))
            return 0;
        return endpointSend(packet);
    }
    // No command: nothing to send, and the packet area must not go out again.
    return 0;
}
