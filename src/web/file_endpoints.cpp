#include "web/file_endpoints.h"

#include <cstdlib>
#include <cstring>

#include "hostlink/clink_packet.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
#include "web/page.h"
#include "web/utf8_text.h"

namespace {

// Room rule of a stored-list chunk: items are added while the chunk's length
// byte stays within 255 once the last flag, the list field's header and the
// check bytes are in.
constexpr int32_t kChunkRoomBase = 248;

enum class AsyncPage { FileDetails, FileTracks, StoredList };

// The page's object or array, opened at the first WebData packet; whether it
// went in is kept, so no item is ever written outside it.
void appendOpening(WebRequest& request, AsyncPage kind)
{
    PageBuffer& page = request.page;
    switch (kind) {
    case AsyncPage::FileDetails: request.lists.shown = pageOpen(page, "{\"FileDetails\":{", "}}"); break;
    case AsyncPage::FileTracks: request.lists.shown = pageOpen(page, "{\"FileTracks\":{", "}}"); break;
    case AsyncPage::StoredList:
        pageBegin(page);
        pageAppend(page, "{\"");
        pageAppendEscaped(page, request.lists.listName);
        pageAppend(page, "\":[");
        request.lists.shown = pageEndOpening(page, "]}");
        break;
    }
}

void appendItem(PageBuffer& page, AsyncPage kind, char* item)
{
    if (kind == AsyncPage::StoredList) {
        pageStringItem(page, item);
        return;
    }
    // key|value, cut at the first '|'; without one the value is empty.
    char* value = fieldSplitAt(item, '|');
    pageStringMember(page, item, value);
}

// One WebData packet of the answer: its items go into the page and the
// packet becomes its Ok reply.
int32_t takeWebData(WebRequest& request, AsyncPage kind, uint8_t* packet)
{
    ListScrap& lists = request.lists;
    // Items lie between byte 8 and the check bytes.
    uint32_t end = packetTotalLength(packet) - 2;
    if (!lists.opened) {
        appendOpening(request, kind);
        lists.opened = true;
    }
    uint32_t count = end > kPacketOffsetItemCount ? packet[kPacketOffsetItemCount] : 0;
    uint32_t position = kPacketOffsetItems;
    for (uint32_t i = 0; i < count && position < end; ++i) {
        char* item = reinterpret_cast<char*>(packet + position);
        const void* terminator = memchr(item, 0, end - position);
        if (terminator == nullptr)
            break;
        position += static_cast<uint32_t>(strlen(item)) + 1;
        // Items that do not fit the page are left out; the packet is still
        // taken, so the host's transfer completes.
        if (lists.shown)
            appendItem(request.page, kind, item);
    }
    if (end > kPacketOffsetMoreFlag && packet[kPacketOffsetMoreFlag] == kPacketLastWebData)
        pageCloseAll(request.page);
    packetMakeReply(packet, ClinkStatus::Ok);
    return static_cast<int32_t>(packetFinalize(packet));
}

// The steps after the call: its reply says whether the host took the
// request, then the data arrives in WebData packets.
int32_t asyncAnswer(WebRequest& request, AsyncPage kind, uint8_t* packet)
{
    if (request.step == 1)
        return packetReplySucceeded(packet) ? -1 : 0;
    // Only WebData carries the data; anything else is not for this page.
    if (packetClassOf(packet) != static_cast<uint8_t>(PacketClass::WebData))
        return -1;
    return takeWebData(request, kind, packet);
}

void startAsync(WebRequest& request)
{
    request.lists.opened = false;
    request.lists.shown = false;
}

// The first chunk starts the list anew; the later ones add to it.
enum class Chunk { First, Later };

// A chunk's header: the list's name and whether the chunk starts the list
// anew. The room left for its items, or -1 when the header does not fit.
int32_t beginChunk(uint8_t* packet, const char* name, Chunk chunk)
{
    if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kSetListOfNvList, 4) ||
        !fieldAppendString(packet, name) || !fieldAppendNumber(packet, chunk == Chunk::First ? 1 : 0, TypeCode::Bool))
        return -1;
    return kChunkRoomBase - packetLengthByte(packet);
}

// What a chunk's items take before the first one.
constexpr int32_t kEmptyChunkUsed = 1;

// An item takes its text and one byte more.
bool itemFits(int32_t length, int32_t used, int32_t room) { return length + used + 1 <= room; }

// Fills the chunk begun in the packet with the stored list's items from the
// cursor on, as many as fit, and sends it.
int32_t sendListChunk(ListScrap& lists, uint8_t* packet, int32_t room)
{
    int32_t used = kEmptyChunkUsed;
    uint32_t count = 0;
    char* start = lists.listCursor;
    char* cursor = start;
    while (*cursor != 0) {
        int32_t length = static_cast<int32_t>(strcspn(cursor, ","));
        if (!itemFits(length, used, room))
            break;
        cursor = fieldSplitAt(cursor, ',');
        count += 1;
        used += length + 1;
    }
    bool last = *cursor == 0;
    // A chunk that carries nothing and does not end the list would be sent
    // again at every answer.
    if (count == 0 && !last)
        return 0;
    if (!fieldAppendNumber(packet, last ? 1 : 0, TypeCode::Bool) ||
        !fieldAppendArrayStrings(packet, start, static_cast<uint32_t>(used), count))
        return 0;
    lists.listCursor = cursor;
    return endpointSend(packet);
}

// Every item must fit an empty chunk; otherwise no chunk would ever take
// it, and a list stored only in part is a corrupted list.
bool everyItemFits(const char* items, int32_t room)
{
    const char* cursor = items;
    while (*cursor != 0) {
        size_t length = strcspn(cursor, ",");
        if (!itemFits(static_cast<int32_t>(length), kEmptyChunkUsed, room))
            return false;
        cursor += length;
        if (*cursor == ',')
            ++cursor;
    }
    return true;
}

// The page shows the first 32 bytes of the name, cut between characters.
void keepListName(ListScrap& lists, const char* name) { utf8CopyCut(lists.listName, kWebListNameSize, name); }

} // namespace

int32_t endpointFileDetails(WebRequest& request, uint8_t* packet)
{
    if (request.step != 0)
        return asyncAnswer(request, AsyncPage::FileDetails, packet);
    startAsync(request);
    char* parameters = request.parameters;
    fieldPercentDecode(parameters);
    if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kGetFileDetails, 1) ||
        !fieldAppendString(packet, parameters))
        return 0;
    return endpointSend(packet);
}

int32_t endpointFileTracks(WebRequest& request, uint8_t* packet)
{
    if (request.step != 0)
        return asyncAnswer(request, AsyncPage::FileTracks, packet);
    startAsync(request);
    char* parameters = request.parameters;
    int32_t number = static_cast<int32_t>(strtoll(parameters, nullptr, 0));
    if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kGetFileTracks, 1) ||
        !fieldAppendNumber(packet, static_cast<uint32_t>(number), TypeCode::Int))
        return 0;
    return endpointSend(packet);
}

int32_t endpointGetListSetting(WebRequest& request, uint8_t* packet)
{
    if (request.step != 0)
        return asyncAnswer(request, AsyncPage::StoredList, packet);
    startAsync(request);
    char* parameters = request.parameters;
    keepListName(request.lists, parameters);
    if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kGetListFromNvList, 1) ||
        !fieldAppendString(packet, parameters))
        return 0;
    return endpointSend(packet);
}

int32_t endpointSetListSetting(WebRequest& request, uint8_t* packet)
{
    ListScrap& lists = request.lists;
    // The name stays cut off at the front of the parameter text for the
    // later steps; it goes to the host whole, as /getlistsetting sends it.
    const char* name = request.parameters;
    if (request.step == 0) {
        char* items = fieldSplitAt(request.parameters, '/');
        keepListName(lists, name);
        fieldPercentDecode(items);
        lists.listCursor = items;
        int32_t room = beginChunk(packet, name, Chunk::First);
        if (room < 0 || !everyItemFits(items, room))
            return 0;
        return sendListChunk(lists, packet, room);
    }
    // A chunk the host refused ends the request: the rest would make a list with a hole.
    if (!packetReplySucceeded(packet) || lists.listCursor == nullptr || *lists.listCursor == 0)
        return 0;
    int32_t room = beginChunk(packet, name, Chunk::Later);
    if (room < 0)
        return 0;
    return sendListChunk(lists, packet, room);
}

int32_t endpointFileCopy(WebRequest& request, uint8_t* packet)
{
    if (request.step != 0)
        return 0;
    char* parameters = request.parameters;
    char* numberText = fieldSplitAt(parameters, ',');
    // Read wider than any long and keep the low 32 bits, so the board (32-bit
    // long) and a PC send the same Int for the same text.
    int32_t number = static_cast<int32_t>(strtoll(numberText, nullptr, 10));
    fieldPercentDecode(parameters);
    if (!fieldBeginMethodCall(packet, host::kRemoteApi, host::kCopyFile, 2) || !fieldAppendString(packet, parameters) ||
        !fieldAppendNumber(packet, static_cast<uint32_t>(number), TypeCode::Int))
        return 0;
    return endpointSend(packet);
}
