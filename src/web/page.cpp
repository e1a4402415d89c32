#include "web/page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room behind the content limit for the longest escape written at its edge.
constexpr int kSlack = 128;

void reportOverflow(uint32_t length)
{
    printf("Critical error: output html page is too big %d\n", static_cast<int>(length));
}

} // namespace

bool pageAllocate(PageBuffer& page, int maxPageSize)
{
    page.maxPageSize = maxPageSize > 0 ? maxPageSize : kDefaultMaxPageSize;
    free(page.bytes);
    page.bytes = static_cast<char*>(malloc(static_cast<size_t>(page.maxPageSize) + kSlack));
    page.length = 0;
    if (page.bytes)
        page.bytes[0] = 0;
    return page.bytes != nullptr;
}

void pageRelease(PageBuffer& page)
{
    free(page.bytes);
    page.bytes = nullptr;
    page.length = 0;
}

void pageClear(PageBuffer& page)
{
    page.length = 0;
    if (page.bytes)
        page.bytes[0] = 0;
}

bool pageAppend(PageBuffer& page, const char* text)
{
    if (page.bytes == nullptr)
        return false;
    size_t n = strlen(text);
    if (page.length + n >= kPageContentLimit) {
        reportOverflow(page.length);
        return false;
    }
    memcpy(page.bytes + page.length, text, n + 1);
    page.length += static_cast<uint32_t>(n);
    return true;
}

bool pageAppendEscaped(PageBuffer& page, const char* text)
{
    if (page.bytes == nullptr)
        return false;
    static const char kHex[] = "0123456789abcdef";
    uint32_t running = page.length;
    char* out = page.bytes;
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
        out[page.length] = 0;
        return false;
    }
    // The page stays a terminated text, so it can also be logged as one.
    out[running] = 0;
    page.length = running;
    return true;
}

const char* pageText(const PageBuffer& page) { return page.bytes ? page.bytes : ""; }

uint32_t pageLength(const PageBuffer& page) { return page.length; }
