#include "web/settings_endpoints.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlink/clink_packet.h"
#include "hostlink/typed_fields.h"
#include "web/endpoint.h"
#include "web/page.h"
#include "web/utf8_text.h"

namespace {

uint16_t elementIndex(const char* text)
{
    if (text == nullptr)
        return 0;
    return static_cast<uint16_t>(strtoll(text, nullptr, 0));
}

// The text behind the first separator (cut off there), or nullptr without one.
char* cutAt(char* text, char separator) { return strchr(text, separator) ? fieldSplitAt(text, separator) : nullptr; }

// A name's element index follows its first '/'.
char* cutSubIndex(char* name) { return cutAt(name, '/'); }

// The name, the 0xFF marker, the element index and the two closing bytes;
// false when they would end beyond FieldLimit.
bool buildQuery(uint8_t* packet, const char* name, const char* subIndex)
{
    packetInit(packet, PacketClass::SettingQuery);
    uint16_t index = elementIndex(subIndex);
    return packetAppendRawString(packet, name) && packetAppendByte(packet, 0xFF) &&
           packetAppendByte(packet, static_cast<uint8_t>(index & 0xFF)) &&
           packetAppendByte(packet, static_cast<uint8_t>(index >> 8)) && packetAppendByte(packet, 0x00) &&
           packetAppendByte(packet, 0x03);
}

bool queryFits(const char* name)
{
    uint8_t probe[kPacketMaxSize] = {};
    return buildQuery(probe, name, nullptr);
}

int32_t sendQuery(uint8_t* packet, const char* name, const char* subIndex)
{
    if (!buildQuery(packet, name, subIndex))
        return 0;
    return endpointSend(packet);
}

// The value text goes behind the others in the store; what does not fit is cut.
const char* keepValue(SettingsWorkspace& w, const char* text)
{
    uint32_t room = kWebSettingsStoreSize - w.storePosition;
    if (room == 0)
        return "";
    char* kept = w.store + w.storePosition;
    utf8CopyCut(kept, room, text);
    w.storePosition += static_cast<uint32_t>(strlen(kept) + 1);
    return kept;
}

// The Bool field behind a reply's first field, when there is one.
uint8_t linkFlag(const uint8_t* packet)
{
    FieldView first{};
    FieldView second{};
    if (!fieldAt(packet, kPacketOffsetBody, first))
        return 0;
    if (!fieldAt(packet, kPacketOffsetBody + 2u + first.length, second) || second.type != fieldCode(TypeCode::Bool) ||
        second.length < 1)
        return 0;
    return second.value[0];
}

void appendMemberName(PageBuffer& page, const SettingsWorkspace& w, int32_t i)
{
    pageAppend(page, "\"");
    pageAppendEscaped(page, w.names[i]);
    if (w.subIndex[i]) {
        pageAppend(page, "/");
        pageAppendEscaped(page, w.subIndex[i]);
    }
}

// {"Settings":{...},"Linked":{...}}, each member whole or left out.
void renderSettings(PageBuffer& page, const SettingsWorkspace& w)
{
    if (!pageOpen(page, "{", "}"))
        return;
    if (pageOpen(page, "\"Settings\":{", "}")) {
        for (int32_t i = 0; i < w.count; ++i) {
            pageBegin(page);
            appendMemberName(page, w, i);
            pageAppend(page, "\":\"");
            pageAppendEscaped(page, w.values[i]);
            pageAppend(page, "\"");
            pageEnd(page);
        }
        pageClose(page);
    }
    if (pageOpen(page, "\"Linked\":{", "}")) {
        for (int32_t i = 0; i < w.count; ++i) {
            pageBegin(page);
            appendMemberName(page, w, i);
            pageAppend(page, "\":");
            char digits[4];
            snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(w.linked[i]));
            pageAppend(page, digits);
            pageEnd(page);
        }
        pageClose(page);
    }
    pageClose(page);
}

// Splits the copied parameter text into names and their element indexes;
// false when the request is beyond what the workspace holds or a name would
// not fit a query, so that nothing at all is asked.
bool prepareWorkspace(SettingsWorkspace& w, const char* parameters)
{
    w.count = 0;
    w.storePosition = 0;
    size_t n = strlen(parameters);
    if (n >= kWebSettingsTextSize)
        return false;
    memcpy(w.text, parameters, n + 1);
    char* piece = w.text;
    for (;;) {
        if (w.count == kWebMaxSettingNames)
            return false;
        char* next = cutAt(piece, ',');
        w.names[w.count] = piece;
        w.subIndex[w.count] = cutSubIndex(piece);
        w.values[w.count] = "";
        w.linked[w.count] = 0;
        if (!queryFits(piece))
            return false;
        w.count += 1;
        if (next == nullptr)
            return true;
        piece = next;
    }
}

int32_t sendLinkChange(uint8_t* packet, const char* name, uint8_t flag)
{
    packetInit(packet, PacketClass::SettingChange);
    if (!packetAppendRawString(packet, name) || !packetAppendByte(packet, 3) ||
        !fieldAppendNumber(packet, flag, TypeCode::Bool))
        return 0;
    return endpointSend(packet);
}

uint8_t oneOrZero(char c) { return c == '1' ? 1 : 0; }

// The character minus '0', not 0 or 1: a digit names its own link group; the host judges any other.
uint8_t digitValue(char c) { return static_cast<uint8_t>(c - '0'); }

// name=character: the link form of a SettingChange, with the flag the character gives.
int32_t changeLink(WebRequest& request, uint8_t* packet, uint8_t (*flagOf)(char))
{
    if (request.step != 0)
        return 0;
    char* flagText = cutAt(request.parameters, '=');
    if (flagText == nullptr)
        return 0;
    return sendLinkChange(packet, request.parameters, flagOf(flagText[0]));
}

} // namespace

int32_t endpointGetSettings(WebRequest& request, uint8_t* packet)
{
    SettingsWorkspace& w = request.settings;
    if (request.step == 0) {
        if (!prepareWorkspace(w, request.parameters)) {
            w.count = 0;
            return 0;
        }
        return sendQuery(packet, w.names[0], w.subIndex[0]);
    }
    // Each answer is the one to the query sent before it, in the names' order.
    int32_t i = request.step - 1;
    if (i < 0 || i >= w.count)
        return 0;
    if (const char* text = endpointReplyText(packet)) {
        w.values[i] = keepValue(w, text);
        w.linked[i] = linkFlag(packet);
    } else {
        w.values[i] = "";
        w.linked[i] = 0;
    }
    ++i;
    if (i < w.count)
        return sendQuery(packet, w.names[i], w.subIndex[i]);
    renderSettings(request.page, w);
    return 0;
}

int32_t endpointSetSetting(WebRequest& request, uint8_t* packet)
{
    if (request.step != 0)
        return 0;
    char* parameters = request.parameters;
    char* value = cutAt(parameters, '=');
    if (value == nullptr)
        return 0;
    fieldPercentDecode(value);
    char* name = parameters;
    uint16_t index = elementIndex(cutSubIndex(name));
    packetInit(packet, PacketClass::SettingChange);
    // The index follows the String field, so it too must end within FieldLimit.
    if (!packetAppendRawString(packet, name) || !packetAppendByte(packet, 0) || !fieldAppendString(packet, value) ||
        !packetAppendByte(packet, static_cast<uint8_t>(index & 0xFF)) ||
        !packetAppendByte(packet, static_cast<uint8_t>(index >> 8)))
        return 0;
    return endpointSend(packet);
}

int32_t endpointLinkSetting(WebRequest& request, uint8_t* packet) { return changeLink(request, packet, oneOrZero); }

int32_t endpointSetSettingLink(WebRequest& request, uint8_t* packet) { return changeLink(request, packet, digitValue); }
