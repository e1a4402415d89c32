/*
 * Builds and reads typed fields (a type byte, a length byte, then the value) in a packet body.
 * Every writer appends at the offset packetTotalLength reports and then raises the packet's length
 * byte. fieldBeginMethodCall starts a MethodCall with the object name, the signature and an
 * argument count. Each fieldAppendPathArguments call then turns one "type,value" path segment into
 * an argument field through appendArgumentFromText. The readers (fieldAt, fieldReadString,
 * fieldReadInt and the StringList walk) bound every access by the packet's length less its two
 * check bytes.
 */
#include "hostlink/typed_fields.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hostlink/clink_packet.h"
#include "platform/little_endian.h"

namespace {

// Per type code, the name and the fixed value size; 0 marks the types whose value length is
// decided per field.
struct TypeInfo {
    const char* name;
    uint32_t size;
};

// Indexed by the code itself, so the rows must stay in TypeCode order.
constexpr TypeInfo kTypes[kFieldLastType + 1] = {
    {"Invalid", 0}, {"Void", 0},   {"Char", 1},    {"Short", 2},   {"Long", 4},         {"Int", 4},
    {"Uchar", 1},   {"Ushort", 2}, {"Ulong", 4},   {"Uint", 4},    {"String", 0},       {"Bool", 1},
    {"Handle", 4},  {"Variant", 0}, {"ArrayStrings", 0}, {"Enum", 0}, {"Longlong", 8}, {"Ulonglong", 8},
};

// The length byte counts every byte appended, so each writer adds its header and its value here.
void growLength(uint8_t* packet, uint32_t by)
{
    packet[kPacketOffsetLength] = static_cast<uint8_t>(packet[kPacketOffsetLength] + by);
}

// Value size of a fixed-size type; 0 for the types whose size is per field.
uint32_t typeSize(uint8_t type) { return type <= kFieldLastType ? kTypes[type].size : 0; }

// The two header bytes and the value must end at or before kPacketFieldLimit; for example, offset
// 100 with a 4-byte value needs a limit of at least 106.
bool fieldFits(uint32_t offset, uint32_t valueSize) { return offset + 2 + valueSize <= kPacketFieldLimit; }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes only the header, with n as its length byte; n is checked for room, but the length grows
// by the two header bytes alone.
bool appendFieldHeader(uint8_t* packet, uint8_t type, uint32_t n)
{
    if (type > kFieldLastType)
        return false;
    uint32_t offset = packetTotalLength(packet);
    if (!fieldFits(offset, n))
        return false;
    packet[offset] = type;
    packet[offset + 1] = static_cast<uint8_t>(n);
    growLength(packet, 2);
    return true;
}

// The value is the 4-byte little-endian number followed by the name with its terminator; for
// example, name "Red" gives nameSize 4, length byte 8 and 10 bytes in all.
bool appendEnumField(uint8_t* packet, int32_t value, const char* name)
{
    uint32_t offset = packetTotalLength(packet);
    size_t nameSize = strlen(name) + 1;
    // The size is checked against the limit before it is narrowed, so a very long name cannot wrap
    // into a small one.
    if (nameSize > kPacketFieldLimit || !fieldFits(offset, static_cast<uint32_t>(nameSize + 4)))
        return false;
    uint32_t n = static_cast<uint32_t>(nameSize + 4);
    packet[offset] = fieldCode(TypeCode::Enum);
    packet[offset + 1] = static_cast<uint8_t>(n);
    littleEndianWrite(packet + offset + 2, static_cast<uint32_t>(value), 4);
    memcpy(packet + offset + 6, name, nameSize);
    growLength(packet, n + 2);
    return true;
}

bool appendArgumentFromText(uint8_t* packet, uint8_t code, char* valueText);

} // namespace

const char* fieldTypeName(uint8_t type) { return type <= kFieldLastType ? kTypes[type].name : nullptr; }

// The length byte counts the terminator: "abc" is written with length 4 and takes 6 bytes.
bool fieldAppendString(uint8_t* packet, const char* text)
{
    uint32_t offset = packetTotalLength(packet);
    size_t size = strlen(text) + 1;
    if (size > kPacketFieldLimit || !fieldFits(offset, static_cast<uint32_t>(size)))
        return false;
    packet[offset] = fieldCode(TypeCode::String);
    packet[offset + 1] = static_cast<uint8_t>(size);
    memcpy(packet + offset + 2, text, size);
    growLength(packet, static_cast<uint32_t>(size + 2));
    return true;
}

// The value is as wide as the table says, so a type of size 0 (String, Enum and the like) gets a
// bare header with length 0.
bool fieldAppendNumber(uint8_t* packet, uint64_t value, uint8_t type)
{
    if (type > kFieldLastType)
        return false;
    uint32_t offset = packetTotalLength(packet);
    uint32_t size = typeSize(type);
    if (!fieldFits(offset, size))
        return false;
    growLength(packet, size + 2);
    packet[offset] = type;
    packet[offset + 1] = static_cast<uint8_t>(size);
    littleEndianWrite(packet + offset + 2, value, size);
    return true;
}

// n is written as the length byte as the caller gives it; the value is the count byte followed by
// count strings standing back to back, each with its terminator.
bool fieldAppendArrayStrings(uint8_t* packet, const char* strings, uint32_t n, uint32_t count)
{
    uint32_t offset = packetTotalLength(packet);
    if (offset + 3 > kPacketFieldLimit)
        return false;
    packet[offset] = fieldCode(TypeCode::ArrayStrings);
    packet[offset + 1] = static_cast<uint8_t>(n);
    packet[offset + 2] = static_cast<uint8_t>(count);
    uint32_t position = offset + 3;
    const char* string = strings;
    for (uint32_t i = 0; i < count; ++i) {
        size_t size = strlen(string) + 1;
        if (position + size > kPacketFieldLimit)
            return false;
        memcpy(packet + position, string, size);
        position += static_cast<uint32_t>(size);
        growLength(packet, static_cast<uint32_t>(size));
        string += size;
    }
    growLength(packet, 3);
    return true;
}

// Restarts the packet: the length byte is set to 2 before the two strings, and then a two-byte
// marker of 1 and the argument count follows.
bool fieldBeginMethodCall(uint8_t* packet, const char* objectName, const char* signature, uint32_t argumentCount)
{
    packetInit(packet, PacketClass::MethodCall);
    packet[kPacketOffsetStatus] = kFieldMethodCallSubcommand;
    packet[kPacketOffsetLength] = 2;
    if (!fieldAppendString(packet, objectName) || !fieldAppendString(packet, signature))
        return false;
    uint32_t offset = packetTotalLength(packet);
    if (offset + 2 > kPacketFieldLimit)
        return false;
    packet[offset] = 1; // argument marker
    packet[offset + 1] = static_cast<uint8_t>(argumentCount);
    growLength(packet, 2);
    return true;
}

// Checks the header first and then the value against end. For example, a total length of 20 gives
// end 18, and a field at 14 whose length is 3 would end at 19, so it is refused.
bool fieldAt(const uint8_t* packet, uint32_t offset, FieldView& field)
{
    // Fields lie between the header and the two check bytes.
    uint32_t end = packetTotalLength(packet) >= 2 ? packetTotalLength(packet) - 2 : 0;
    if (offset + 2 > end)
        return false;
    uint8_t length = packet[offset + 1];
    if (offset + 2 + length > end)
        return false;
    field = FieldView{packet[offset], length, packet + offset + 2};
    return true;
}

// The terminator must lie inside the field's own length, so the returned text never runs into the
// next field.
const char* fieldReadString(const uint8_t* packet, uint32_t& offset)
{
    FieldView field{};
    if (!fieldAt(packet, offset, field) || field.type != fieldCode(TypeCode::String))
        return nullptr;
    if (memchr(field.value, 0, field.length) == nullptr)
        return nullptr;
    offset += 2u + field.length;
    return reinterpret_cast<const char*>(field.value);
}

// When fieldAt fails, the cursor stays as it was; otherwise it moves past the field before the
// type and length are checked.
int32_t fieldReadInt(const uint8_t* packet, uint32_t& cursor)
{
    FieldView field{};
    if (!fieldAt(packet, cursor, field))
        return -1;
    cursor += 2u + field.length;
    bool integral = field.type == fieldCode(TypeCode::Long) || field.type == fieldCode(TypeCode::Int) ||
                    field.type == fieldCode(TypeCode::Enum);
    if (!integral || field.length < 4)
        return -1;
    return static_cast<int32_t>(littleEndianRead(field.value, 4));
}

// The value's first byte is the string count, and the strings run from the next byte to the end of
// the value.
bool fieldOpenStringList(const FieldView& field, StringList& list)
{
    if (field.length < 1)
        return false;
    list.remaining = field.value[0];
    list.next = reinterpret_cast<const char*>(field.value + 1);
    list.end = reinterpret_cast<const char*>(field.value + field.length);
    return true;
}

bool fieldOpenStringList(const uint8_t* packet, StringList& list)
{
    FieldView field{};
    return fieldAt(packet, kPacketOffsetBody, field) && fieldOpenStringList(field, list);
}

// When the value ends without a terminator, next becomes nullptr, so this call and every later one
// return nullptr.
const char* fieldNextString(StringList& list)
{
    if (list.remaining == 0 || list.next == nullptr || list.next >= list.end)
        return nullptr;
    const char* string = list.next;
    const void* terminator = memchr(string, 0, static_cast<size_t>(list.end - string));
    if (terminator == nullptr) {
        list.next = nullptr;
        return nullptr;
    }
    list.next = static_cast<const char*>(terminator) + 1;
    list.remaining -= 1;
    return string;
}

// Without the separator, it returns the text's own terminator, so further splits yield empty
// strings. For example, "a/b" split at '/' leaves "a" and returns "b".
char* fieldSplitAt(char* text, char separator)
{
    char* found = strchr(text, separator);
    if (found == nullptr)
        return text + strlen(text);
    *found = 0;
    return found + 1;
}

// Once the text runs out, the remaining segments all point at the same empty string; for example,
// "x/y" with count 3 gives "x", "y" and "".
bool fieldSplitPath(char*& cursor, char** segments, int count)
{
    if (cursor == nullptr)
        return false;
    for (int i = 0; i < count; ++i) {
        segments[i] = cursor;
        cursor = fieldSplitAt(cursor, '/');
    }
    return true;
}

// Decodes in place, and the loop steps past each decoded character, so "%2541" becomes "%41" and
// is not decoded again.
void fieldPercentDecode(char* text)
{
    size_t length = strlen(text);
    for (size_t i = 0; i < length; ++i) {
        // A '%' needs two more characters to be an escape.
        if (text[i] != '%' || i + 2 >= length)
            continue;
        int high = hexDigit(text[i + 1]);
        int low = hexDigit(text[i + 2]);
        // Escapes below 32, such as "%0A", stay as written.
        if (high < 0 || low < 0 || high * 16 + low < 32)
            continue;
        text[i] = static_cast<char>(high * 16 + low);
        // The move includes the terminator, which is why it copies one byte more than the tail.
        memmove(text + i + 1, text + i + 3, length - (i + 3) + 1);
        length -= 2;
    }
}

// Takes one segment of the form "type,value/" and leaves the cursor after the '/'; for example,
// "10,a%20b/5,7" appends the String "a b" and leaves "5,7".
bool fieldAppendPathArguments(uint8_t* packet, char*& cursor)
{
    if (cursor == nullptr)
        return false;
    char* typeText = cursor;
    cursor = fieldSplitAt(cursor, ',');
    // Base 0 takes "10" and "0x0a" alike; negative text comes back from strtoull as a huge value
    // and fails the check below.
    unsigned long long type = strtoull(typeText, nullptr, 0);
    if (type > 255)
        return false;
    char* valueText = cursor;
    cursor = fieldSplitAt(cursor, '/');
    return appendArgumentFromText(packet, static_cast<uint8_t>(type), valueText);
}

namespace {

// A code above 17 is no type: nothing is appended.
bool appendArgumentFromText(uint8_t* packet, uint8_t code, char* valueText)
{
    switch (static_cast<TypeCode>(code)) {
    case TypeCode::Invalid:
    case TypeCode::Void:
        return appendFieldHeader(packet, code, 0);
    case TypeCode::Char:
    case TypeCode::Short:
    case TypeCode::Long:
    case TypeCode::Int:
    case TypeCode::Longlong:
        // strtoll's result is cast to uint64_t, so negative text keeps its two's-complement bits
        // for the width the type gives.
        return fieldAppendNumber(packet, static_cast<uint64_t>(strtoll(valueText, nullptr, 0)), code);
    case TypeCode::Uchar:
    case TypeCode::Ushort:
    case TypeCode::Ulong:
    case TypeCode::Uint:
    case TypeCode::Bool:
    case TypeCode::Handle:
    case TypeCode::Ulonglong:
        return fieldAppendNumber(packet, strtoull(valueText, nullptr, 0), code);
    case TypeCode::String:
        fieldPercentDecode(valueText);
        return fieldAppendString(packet, valueText);
    // The inner text is another "type,value" pair appended as its own field after a Variant header
    // of length 0. For example, "5,7" appends a 6-byte Int field, so the Variant's length becomes
    // 6.
    case TypeCode::Variant: {
        uint32_t start = packetTotalLength(packet);
        if (!appendFieldHeader(packet, fieldCode(TypeCode::Variant), 0))
            return false;
        char* inner = valueText;
        if (!fieldAppendPathArguments(packet, inner))
            return false;
        // The length can only be known once the inner field is written, so it is patched at the
        // header appended above.
        packet[start + 1] = static_cast<uint8_t>(packetTotalLength(packet) - start - 2);
        return true;
    }
    case TypeCode::ArrayStrings: {
        // Each ',' becomes the terminator of the item before it, so the
        // items stand back to back as the field wants them.
        uint32_t count = 0;
        // n counts the count byte, the text and its final terminator: "ab,c" gives n 6 and count
        // 2, and empty text gives n 1 and count 0.
        size_t n = 1;
        size_t length = strlen(valueText);
        if (length != 0) {
            n += length + 1;
            count = 1;
            for (size_t i = 0; i < length; ++i) {
                if (valueText[i] == ',') {
                    valueText[i] = 0;
                    ++count;
                }
            }
        }
        // Checked before n is narrowed into the one-byte length.
        if (n > kPacketFieldLimit)
            return false;
        return fieldAppendArrayStrings(packet, valueText, static_cast<uint32_t>(n), count);
    }
    case TypeCode::Enum: {
        // The text is "value,name", for example "3,Red"; without a comma the name is empty.
        char* name = fieldSplitAt(valueText, ',');
        int32_t value = static_cast<int32_t>(strtoll(valueText, nullptr, 0));
        return appendEnumField(packet, value, name);
    }
    }
    return false;
}

} // namespace
