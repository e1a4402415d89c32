/*
 * Answers the take-list page by walking the host's take list one entry per request. The first step
 * asks the host for a handle to the "/HDD" root, or sends the entry request at once when a handle
 * is cached; handlerState records which answer is awaited. A handle answer is cached and followed
 * straight away by the entry request in the same packet area. An entry answer is written as one
 * JSON member, and a refused entry request clears the cache so the next request asks for a new
 * handle.
 */
#include "web/takelist_endpoints.h"

#include <cstring>

#include "hostlink/clink_packet.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
#include "web/page.h"

namespace {

TakeListState theState{};

constexpr const char* kTakeListRoot = "/HDD";

enum TakeAccess : int32_t {
    AccessCurrent = 0,
    AccessFirst = 1,
    AccessNext = 2,
    AccessNextSibling = 3,
    AccessChild = 4,
};

struct AccessKeyword {
    const char* word;
    TakeAccess access;
};

// Matched as prefixes in this order: nextsibling before its prefix next.
constexpr AccessKeyword kKeywords[] = {
    {"current", AccessCurrent}, {"first", AccessFirst}, {"nextsibling", AccessNextSibling},
    {"next", AccessNext},       {"child", AccessChild},
};

// Empty parameters mean first and text matching no keyword means current; a matching keyword
// prefix sets its mode, and "keyword=text" adds the text as a third argument. For example,
// "nextsibling=abc" sends the handle, 3 and "abc", while "nextx" sends the handle and 2.
int32_t sendEntryRequest(uint8_t* packet, char* parameters)
{
    TakeAccess access = *parameters == 0 ? AccessFirst : AccessCurrent;
    const char* text = nullptr;
    for (const AccessKeyword& keyword : kKeywords) {
        size_t n = strlen(keyword.word);
        if (strncmp(parameters, keyword.word, n) != 0)
            continue;
        access = keyword.access;
        if (parameters[n] == '=')
            text = parameters + n + 1;
        break;
    }
    const char* signature = text ? host::kTakeListEntryWithText : host::kTakeListEntry;
    if (!fieldBeginMethodCall(packet, host::kRemoteApi, signature, text ? 3 : 2) ||
        !fieldAppendNumber(packet, static_cast<uint32_t>(theState.takeListHandleCache), TypeCode::Int) ||
        !fieldAppendNumber(packet, static_cast<uint32_t>(access), TypeCode::Int))
        return 0;
    if (text && !fieldAppendString(packet, text))
        return 0;
    return endpointSend(packet);
}

} // namespace

TakeListState& takeListState() { return theState; }

void takeListReset() { theState = TakeListState{}; }

int32_t endpointGetTakeList(WebRequest& request, uint8_t* packet)
{
    char* parameters = request.parameters;
    int32_t& awaited = request.handlerState;
    if (request.step == 0) {
        if (theState.takeListHandleCache == 0) {
            awaited = kTakeListAwaitHandle;
            if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kTakeListHandle, 1) ||
                !fieldAppendString(packet, kTakeListRoot))
                return 0;
            return endpointSend(packet);
        }
        awaited = 0;
        return sendEntryRequest(packet, parameters);
    }
    // A refused handle request leaves the cache at 0 already; only a refused entry request shows
    // that the cached handle may be stale.
    if (!packetReplySucceeded(packet)) {
        if (awaited != kTakeListAwaitHandle)
            theState.takeListHandleCache = 0;
        return 0;
    }
    if (awaited == kTakeListAwaitHandle) {
        uint32_t cursor = kPacketOffsetBody;
        int32_t handle = fieldReadInt(packet, cursor);
        // An answer that carries no number (read as -1) is no handle: kept,
        // it would be sent with every later request, each refused.
        if (handle == -1)
            return 0;
        theState.takeListHandleCache = handle;
        awaited = 0;
        return sendEntryRequest(packet, parameters);
    }
    StringList entry{};
    if (!endpointReplyList(packet, entry))
        return 0;
    // The whole object is written only now, so a failed answer leaves an
    // empty body. The entry is one member: whole, or left out of {}.
    PageBuffer& page = request.page;
    if (!pageOpen(page, "{", "}"))
        return 0;
    pageBegin(page);
    pageAppend(page, "\"TakeList\":\"");
    bool first = true;
    // The answer's strings are joined with commas inside one JSON string, so "a" and "b" give
    // "TakeList":"a,b".
    while (const char* string = fieldNextString(entry)) {
        if (!first)
            pageAppend(page, ",");
        pageAppendEscaped(page, string);
        first = false;
    }
    pageAppend(page, "\"");
    pageEnd(page);
    pageClose(page);
    return 0;
}

// Returning 0 at the first step ends the request with only the header block, and the host is not
// called.
int32_t endpointGetTlEntry(WebRequest&, uint8_t*) { return 0; }
