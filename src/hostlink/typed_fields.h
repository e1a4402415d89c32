// Typed fields (type, length, value) inside a packet body, the MethodCall
// that asks the host to run a method of one of its objects, and the
// conversion of URL text into typed arguments.
#pragma once

#include <cstdint>

enum class TypeCode : uint8_t {
    Invalid = 0,
    Void = 1,
    Char = 2,
    Short = 3,
    Long = 4,
    Int = 5,
    Uchar = 6,
    Ushort = 7,
    Ulong = 8,
    Uint = 9,
    String = 10,
    Bool = 11,
    Handle = 12,
    Variant = 13,
    ArrayStrings = 14,
    Enum = 15,
    Longlong = 16,
    Ulonglong = 17,
};
constexpr uint8_t kFieldLastType = 17;
constexpr uint8_t kFieldMethodCallSubcommand = 5;

inline uint8_t fieldCode(TypeCode type) { return static_cast<uint8_t>(type); }
// The name the system writes for a type code, or nullptr above 17.
const char* fieldTypeName(uint8_t type);

// Writers: each writes at the next free offset and returns true, or false
// when the field would end beyond FieldLimit (or the type is not a type).
// After a failure the packet must not be sent.
bool fieldAppendString(uint8_t* packet, const char* text);
bool fieldAppendNumber(uint8_t* packet, uint64_t value, uint8_t type);
inline bool fieldAppendNumber(uint8_t* packet, uint64_t value, TypeCode type)
{
    return fieldAppendNumber(packet, value, fieldCode(type));
}
bool fieldAppendArrayStrings(uint8_t* packet, const char* strings, uint32_t n, uint32_t count);
bool fieldBeginMethodCall(uint8_t* packet, const char* objectName, const char* signature, uint32_t argumentCount);

// A typed field found in a received packet, only when its header and its
// whole value lie within the packet's content (before the check bytes).
struct FieldView {
    uint8_t type;
    uint8_t length;
    const uint8_t* value;
};
bool fieldAt(const uint8_t* packet, uint32_t offset, FieldView& field);

// The text of the String field at offset, moving offset past it; nullptr (offset
// unchanged) when it is not a String field or its text is not terminated inside it.
const char* fieldReadString(const uint8_t* packet, uint32_t& offset);
// The 32-bit value of a Long, Int or Enum field; -1 for any other. The cursor
// moves past the field whatever its type.
int32_t fieldReadInt(const uint8_t* packet, uint32_t& cursor);

// The strings of an ArrayStrings value, walked without reading past it.
struct StringList {
    const char* next; // nullptr once the value is used up
    const char* end;
    uint32_t remaining;
};
// Opens the list held by the first field of a reply; false when that field is
// not an ArrayStrings field within the packet.
bool fieldOpenStringList(const uint8_t* packet, StringList& list);
bool fieldOpenStringList(const FieldView& field, StringList& list);
// The next string, or nullptr when the count is used up or the value ends.
const char* fieldNextString(StringList& list);

// Text operations on a request's own buffer (in place).
char* fieldSplitAt(char* text, char separator);
bool fieldSplitPath(char*& cursor, char** segments, int count);
void fieldPercentDecode(char* text);
bool fieldAppendPathArguments(uint8_t* packet, char*& cursor);
