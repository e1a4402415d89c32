#include "web/field_render.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "web/page.h"

namespace {

bool isNumeric(uint8_t type)
{
    return (type >= code(TypeCode::Char) && type <= code(TypeCode::Uint)) || type == code(TypeCode::Bool) ||
           type == code(TypeCode::Handle) || type == code(TypeCode::Longlong) || type == code(TypeCode::Ulonglong);
}

// The text at the start of a value when it is terminated inside the value.
const char* terminatedText(const uint8_t* bytes, uint32_t available)
{
    return memchr(bytes, 0, available) ? reinterpret_cast<const char*>(bytes) : nullptr;
}

} // namespace

void formatNumber(uint8_t type, uint64_t value)
{
    char text[32] = "";
    switch (static_cast<TypeCode>(type)) {
    case TypeCode::Char: snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int8_t>(value))); break;
    case TypeCode::Short: snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<int16_t>(value))); break;
    case TypeCode::Long:
    case TypeCode::Int: snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(value)); break;
    case TypeCode::Uchar:
    case TypeCode::Bool: snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<uint8_t>(value))); break;
    case TypeCode::Ushort: snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<uint16_t>(value))); break;
    case TypeCode::Ulong:
    case TypeCode::Uint:
    case TypeCode::Handle: snprintf(text, sizeof text, "%" PRIu32, static_cast<uint32_t>(value)); break;
    case TypeCode::Longlong: snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(value)); break;
    case TypeCode::Ulonglong: snprintf(text, sizeof text, "%" PRIu64, value); break;
    default: break;
    }
    pageAppend(text);
}

void renderValue(const FieldView& field)
{
    uint8_t type = field.type;
    if (type == code(TypeCode::Invalid) || type == code(TypeCode::Void)) {
        pageAppend("\"\"");
    } else if (isNumeric(type)) {
        pageAppend("\"");
        formatNumber(type, readNumberBytes(field.length, field.value));
        pageAppend("\"");
    } else if (type == code(TypeCode::String)) {
        pageAppend("\"");
        const char* text = terminatedText(field.value, field.length);
        if (text && strlen(text) + 1 == field.length)
            pageAppendEscaped(text);
        pageAppend("\"");
    } else if (type == code(TypeCode::ArrayStrings)) {
        pageAppend("[");
        StringList list{};
        if (openStringList(field, list)) {
            bool first = true;
            while (const char* string = nextString(list)) {
                pageAppend(first ? "\"" : ",\"");
                pageAppendEscaped(string);
                pageAppend("\"");
                first = false;
            }
        }
        pageAppend("]");
    } else if (type == code(TypeCode::Enum)) {
        const char* name = field.length > 4 ? terminatedText(field.value + 4, field.length - 4u) : nullptr;
        uint64_t number = field.length >= 4 ? readNumberBytes(4, field.value) : readNumberBytes(field.length, field.value);
        pageAppend("{\"");
        pageAppendEscaped(name ? name : "");
        pageAppend("\":\"");
        formatNumber(code(TypeCode::Long), number);
        pageAppend("\"}");
    }
}

void renderField(const FieldView& field)
{
    pageAppend("{");
    if (const char* name = typeName(field.type)) {
        pageAppend("\"");
        pageAppend(name);
        pageAppend("\":");
        if (field.type == code(TypeCode::Variant)) {
            // The inner field lies within the Variant's value.
            if (field.length >= 2 && 2u + field.value[1] <= field.length)
                renderField(FieldView{field.value[0], field.value[1], field.value + 2});
            else
                pageAppend("{}");
        } else {
            renderValue(field);
        }
    }
    pageAppend("}");
}
