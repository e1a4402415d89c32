#include "web/utf8_text.h"

#include <cstring>

namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

} // namespace

uint32_t utf8CharLength(const char* text)
{
    const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
    unsigned char lead = c[0];
    if (lead < 0x80)
        return 1;
    // The second byte's range depends on the lead: that is where overlong
    // forms, surrogates and code points past U+10FFFF are shut out.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    uint32_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A terminator is no continuation byte, so the checks stop at it.
    if (c[1] < low || c[1] > high)
        return 0;
    for (uint32_t i = 2; i < length; ++i) {
        if (!continuation(c[i]))
            return 0;
    }
    return length;
}

size_t utf8Fit(const char* text, size_t maxBytes)
{
    size_t fit = 0;
    while (text[fit] != 0) {
        uint32_t n = utf8CharLength(text + fit);
        if (n == 0)
            n = 1;
        if (fit + n > maxBytes)
            break;
        fit += n;
    }
    return fit;
}

void utf8CopyCut(char* field, size_t size, const char* text)
{
    size_t n = utf8Fit(text, size - 1);
    memcpy(field, text, n);
    field[n] = 0;
}
