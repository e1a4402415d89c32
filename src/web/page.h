// The one response page: a heap block allocated once at set-up, of which at
// most 1007 bytes (header block included) are ever used.
#pragma once

#include <cstdint>

constexpr uint32_t kPageContentLimit = 1008;
constexpr int kDefaultMaxPageSize = 16384;

struct PageBuffer {
    char* bytes;
    uint32_t length;
    int maxPageSize;
};

// Allocates the block (max page size + 128 bytes; 16384 for 0 or less).
bool pageAllocate(PageBuffer& page, int maxPageSize);
void pageRelease(PageBuffer& page);
// Empties the page.
void pageClear(PageBuffer& page);

// Refused (false, with the "Critical error" line on standard output) when the
// page would reach the content limit.
bool pageAppend(PageBuffer& page, const char* text);
// The same for a text placed inside a JSON string: a backslash goes before every
// backslash and double quote, and control characters become \u00XX.
bool pageAppendEscaped(PageBuffer& page, const char* text);
const char* pageText(const PageBuffer& page);
uint32_t pageLength(const PageBuffer& page);
