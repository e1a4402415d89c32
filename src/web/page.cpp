#include "web/page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

PageBuffer thePage{};

// Room behind the content limit for the longest escape written at its edge.
constexpr int kSlack = 128;

void reportOverflow(uint32_t length)
{
    printf("Critical error: output html page is too big %d\n", static_cast<int>(length));
}

} // namespace

PageBuffer& page() { return thePage; }

bool pageAllocate(int maxPageSize)
{
    thePage.maxPageSize = maxPageSize > 0 ? maxPageSize : kDefaultMaxPageSize;
    free(thePage.bytes);
    thePage.bytes = static_cast<char*>(malloc(static_cast<size_t>(thePage.maxPageSize) + kSlack));
    thePage.length = 0;
    if (thePage.bytes)
        thePage.bytes[0] = 0;
    return thePage.bytes != nullptr;
}

void pageRelease()
{
    free(thePage.bytes);
    thePage.bytes = nullptr;
    thePage.length = 0;
}

void pageClear()
{
    thePage.length = 0;
    if (thePage.bytes)
        thePage.bytes[0] = 0;
}

bool pageAppend(const char* text)
{
    if (thePage.bytes == nullptr)
        return false;
    size_t n = strlen(text);
    if (thePage.length + n >= kPageContentLimit) {
        reportOverflow(thePage.length);
        return false;
    }
    memcpy(thePage.bytes + thePage.length, text, n + 1);
    thePage.length += static_cast<uint32_t>(n);
    return true;
}

bool pageAppendEscaped(const char* text)
{
    if (thePage.bytes == nullptr)
        return false;
    static const char kHex[] = "0123456789abcdef";
    uint32_t running = thePage.length;
    char* out = thePage.bytes;
    for (const char* c = text; *c != 0 && running < kPageContentLimit; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        if (ch == '\\' || ch == '"') {
            out[running++] = '\\';
            out[running++] = static_cast<char>(ch);
        } else if (ch < 0x20) {
            memcpy(out + running, "\\u00", 4);
            out[running + 4] = kHex[ch >> 4];
            out[running + 5] = kHex[ch & 15];
            running += 6;
        } else {
            out[running++] = static_cast<char>(ch);
        }
    }
    if (running >= kPageContentLimit) {
        reportOverflow(running);
        out[thePage.length] = 0;
        return false;
    }
    // The page stays a terminated text, so it can also be logged as one.
    out[running] = 0;
    thePage.length = running;
    return true;
}

const char* pageText() { return thePage.bytes ? thePage.bytes : ""; }

uint32_t pageLength() { return thePage.length; }
