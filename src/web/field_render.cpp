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
    case TypeCode::Ushort: snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<uint16_t>(value))); break;
    case TypeCode::Ulong:
    case TypeCode::Uint:
    case TypeCode::Handle: snprintf(text, sizeof text, "%" PRIu32, static_cast<uint32_t>(value)); break;
    case TypeCode::Longlong: snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(value)); break;
    case TypeCode::Ulonglong: snprintf(text, sizeof text, "%" PRIu64, value); break;
    default: break;
    }
    pageAppend(page, text);
}

void renderValue(PageBuffer& page, const FieldView& field)
{
    uint8_t type = field.type;
    if (type == code(TypeCode::Invalid) || type == code(TypeCode::Void)) {
        pageAppend(page, "\"\"");
    } else if (isNumeric(type)) {
        pageAppend(page, "\"");
        formatNumber(page, type, readNumberBytes(field.length, field.value));
        pageAppend(page, "\"");
    } else if (type == code(TypeCode::String)) {
        pageAppend(page, "\"");
        const char* text = terminatedText(field.value, field.length);
        if (text && strlen(text) + 1 == field.length)
            pageAppendEscaped(page, text);
        pageAppend(page, "\"");
    } else if (type == code(TypeCode::ArrayStrings)) {
        pageAppend(page, "[");
        StringList list{};
        if (openStringList(field, list)) {
            bool first = true;
            while (const char* string = nextString(list)) {
                pageAppend(page, first ? "\"" : ",\"");
                pageAppendEscaped(page, string);
                pageAppend(page, "\"");
                first = false;
            }
        }
        pageAppend(page, "]");
    } else if (type == code(TypeCode::Enum)) {
        const char* name = field.length > 4 ? terminatedText(field.value + 4, field.length - 4u) : nullptr;
        uint64_t number = field.length >= 4 ? readNumberBytes(4, field.value) : readNumberBytes(field.length, field.value);
        pageAppend(page, "{\"");
        pageAppendEscaped(page, name ? name : "");
        pageAppend(page, "\":\"");
        formatNumber(page, code(TypeCode::Long), number);
        pageAppend(page, "\"}");
    }
}

void renderField(PageBuffer& page, const FieldView& field)
{
    pageAppend(page, "{");
    if (const char* name = typeName(field.type)) {
        pageAppend(page, "\"");
        pageAppend(page, name);
        pageAppend(page, "\":");
        if (field.type == code(TypeCode::Variant)) {
            // The inner field lies within the Variant's value.
            if (field.length >= 2 && 2u + field.value[1] <= field.length)
                renderField(page, FieldView{field.value[0], field.value[1], field.value + 2});
            else
                pageAppend(page, "{}");
        } else {
            renderValue(page, field);
        }
    }
    pageAppend(page, "}");
}
