#include "web/field_render.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/little_endian.h"
#include "web/page.h"

namespace {

bool isNumeric(uint8_t type)
{
    return (type >= fieldCode(TypeCode::Char) && type <= fieldCode(TypeCode::Uint)) ||
           type == fieldCode(TypeCode::Bool) || type == fieldCode(TypeCode::Handle) ||
           type == fieldCode(TypeCode::Longlong) || type == fieldCode(TypeCode::Ulonglong);
}

// The text at the start of a value when it is terminated inside the value.
const char* terminatedText(const uint8_t* bytes, uint32_t available)
{
    return memchr(bytes, 0, available) ? reinterpret_cast<const char*>(bytes) : nullptr;
}

// The number as the field's type prints it: the value is narrowed to the
// type's width on the wire, so a Char byte 0xFF prints as -1.
void formatNumber(PageBuffer& page, uint8_t type, uint64_t value)
{
    char text[32] = "";
    switch (static_cast<TypeCode>(type)) {
    case TypeCode::Char: snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int8_t>(value))); break;
    case TypeCode::Short: snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int16_t>(value))); break;
    case TypeCode::Long:
    case TypeCode::Int: snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(value)); break;
    case TypeCode::Uchar:
    case TypeCode::Bool: snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<uint8_t>(value))); break;
    case TypeCode::Ushort:
        snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<uint16_t>(value)));
        break;
    case TypeCode::Ulong:
    case TypeCode::Uint:
    case TypeCode::Handle: snprintf(text, sizeof text, "%" PRIu32, static_cast<uint32_t>(value)); break;
    case TypeCode::Longlong: snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(value)); break;
    case TypeCode::Ulonglong: snprintf(text, sizeof text, "%" PRIu64, value); break;
    default: break;
    }
    pageAppend(page, text);
}

// The value of a field that is neither a Variant nor a string list, inside
// the piece of its member.
void renderValue(PageBuffer& page, const FieldView& field)
{
    uint8_t type = field.type;
    if (type == fieldCode(TypeCode::Invalid) || type == fieldCode(TypeCode::Void)) {
        pageAppend(page, "\"\"");
    } else if (isNumeric(type)) {
        pageAppend(page, "\"");
        formatNumber(page, type, littleEndianRead(field.value, field.length));
        pageAppend(page, "\"");
    } else if (type == fieldCode(TypeCode::String)) {
        pageAppend(page, "\"");
        const char* text = terminatedText(field.value, field.length);
        if (text && strlen(text) + 1 == field.length)
            pageAppendEscaped(page, text);
        pageAppend(page, "\"");
    } else if (type == fieldCode(TypeCode::Enum)) {
        const char* name = field.length > 4 ? terminatedText(field.value + 4, field.length - 4u) : nullptr;
        uint64_t number =
            field.length >= 4 ? littleEndianRead(field.value, 4) : littleEndianRead(field.value, field.length);
        pageAppend(page, "{\"");
        pageAppendEscaped(page, name ? name : "");
        pageAppend(page, "\":\"");
        formatNumber(page, fieldCode(TypeCode::Long), number);
        pageAppend(page, "\"}");
    }
}

void renderStrings(PageBuffer& page, const FieldView& field)
{
    if (!pageOpen(page, "\"ArrayStrings\":[", "]"))
        return;
    StringList list{};
    if (fieldOpenStringList(field, list)) {
        while (const char* string = fieldNextString(list))
            pageStringItem(page, string);
    }
    pageClose(page);
}

// The one member of a field's object: its type name and its value.
void renderMember(PageBuffer& page, const FieldView& field)
{
    const char* name = fieldTypeName(field.type);
    if (name == nullptr)
        return;
    if (field.type == fieldCode(TypeCode::Variant)) {
        if (!pageOpen(page, "\"Variant\":{", "}"))
            return;
        // The inner field lies within the Variant's value.
        if (field.length >= 2 && 2u + field.value[1] <= field.length)
            renderMember(page, FieldView{field.value[0], field.value[1], field.value + 2});
        pageClose(page);
        return;
    }
    if (field.type == fieldCode(TypeCode::ArrayStrings)) {
        renderStrings(page, field);
        return;
    }
    pageBegin(page);
    pageAppend(page, "\"");
    pageAppend(page, name);
    pageAppend(page, "\":");
    renderValue(page, field);
    pageEnd(page);
}

} // namespace

void renderField(PageBuffer& page, const FieldView& field)
{
    if (!pageOpen(page, "{", "}"))
        return;
    renderMember(page, field);
    pageClose(page);
}
