/*
 * Builds a JSON or bare-text page in one heap block whose content always stays below
 * kPageContentLimit, with the closers of every open level kept in reserved behind it. pageBegin
 * marks where a piece starts. Each append inside the piece either writes whole or marks the piece
 * refused, and endPiece then keeps the piece or rolls length back to its start. An opening piece
 * pushes its closer onto levels and adds the closer's length to reserved. pageClose later spends
 * that room to write the closer without checking for space.
 */
#include "web/page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/utf8_text.h"

namespace {

// Room behind the content limit for the terminator and the longest unit
// written at its edge.
constexpr int kSlack = 128;

enum class Form { Plain, Escaped, Text };

void reportOverflow(uint32_t length)
{
    printf("Critical error: output html page is too big %d\n", static_cast<int>(length));
}

// Whether a page ending at end still leaves room for the open levels' closers.
bool fits(const PageBuffer& page, uint32_t end) { return end + page.reserved < kPageContentLimit; }

// The written form of the character at c: its bytes in out, its size in
// written; the number of text bytes it stands for.
uint32_t encode(const char* c, Form form, char* out, uint32_t& written)
{
    static const char kHex[] = "0123456789abcdef";
    unsigned char ch = static_cast<unsigned char>(*c);
    uint32_t length = utf8CharLength(c);
    if (form == Form::Escaped && (ch == '\\' || ch == '"')) {
        out[0] = '\\';
        out[1] = static_cast<char>(ch);
        written = 2;
        return 1;
    }
    if ((form == Form::Escaped && ch < 0x20) || (form == Form::Escaped && length == 0)) {
        memcpy(out, "\\u00", 4);
        out[4] = kHex[ch >> 4];
        out[5] = kHex[ch & 15];
        written = 6;
        return 1;
    }
    // Only Form::Text reaches here with such a byte: 0xE9 gives 0xC3 0xA9, its top two bits going
    // into the lead byte and its low six into the continuation byte.
    if (length == 0) {
        // Form::Text: U+0080 to U+00FF in two bytes.
        out[0] = static_cast<char>(0xC0 | (ch >> 6));
        out[1] = static_cast<char>(0x80 | (ch & 0x3F));
        written = 2;
        return 1;
    }
    // A valid character is copied whole, so a unit never splits a multi-byte sequence.
    memcpy(out, c, length);
    written = length;
    return length;
}

// All or nothing in every form: running advances over the written units, but page.length only
// moves when every unit fits, and the terminator at page.length hides any partial bytes.
bool append(PageBuffer& page, const char* text, Form form)
{
    // Once a piece is refused, its later parts are skipped, so nothing can land after the part
    // that failed.
    if (page.bytes == nullptr || (page.inPiece && page.pieceRefused))
        return false;
    uint32_t running = page.length;
    bool whole = true;
    if (form == Form::Plain) {
        size_t n = strlen(text);
        whole = fits(page, page.length + static_cast<uint32_t>(n));
        if (whole) {
            memcpy(page.bytes + running, text, n);
            running += static_cast<uint32_t>(n);
        }
    } else {
        for (const char* c = text; *c != 0;) {
            char unit[6];
            uint32_t written = 0;
            uint32_t used = encode(c, form, unit, written);
            if (!fits(page, running + written)) {
                whole = false;
                break;
            }
            memcpy(page.bytes + running, unit, written);
            running += written;
            c += used;
        }
    }
    // Inside a piece the failure is only recorded and endPiece does the rollback; outside a piece
    // nothing will take the text back, so the page is marked cut at once.
    if (!whole) {
        if (page.inPiece) {
            page.pieceRefused = true;
        } else {
            page.cut = true;
            reportOverflow(page.length);
        }
        // The page stays a terminated text, so it can also be logged as one.
        page.bytes[page.length] = 0;
        return false;
    }
    page.bytes[running] = 0;
    page.length = running;
    return true;
}

bool endPiece(PageBuffer& page, const char* closer)
{
    page.inPiece = false;
    if (page.bytes == nullptr)
        return false;
    uint32_t n = closer ? static_cast<uint32_t>(strlen(closer)) : 0;
    // An opening is kept only when its closer fits behind it and levels still has a free slot.
    bool kept = !page.pieceRefused && fits(page, page.length + n) && (closer == nullptr || page.depth < kPageDepth);
    if (!kept) {
        if (!page.cutsExpected) {
            page.cut = true;
            reportOverflow(page.pieceStart);
        }
        // Rolling back to pieceStart also drops the comma written by pageBegin, so the parent's
        // hasItem stays as it was and the next piece still gets the right separator.
        page.length = page.pieceStart;
        page.bytes[page.length] = 0;
        return false;
    }
    // The parent is marked before the new level is pushed, so an opening counts as an item of the
    // level around it, not of itself.
    if (page.depth > 0)
        page.levels[page.depth - 1].hasItem = true;
    if (closer) {
        page.levels[page.depth] = PageLevel{closer, false};
        page.depth += 1;
        page.reserved += n;
    }
    return true;
}

} // namespace

bool pageAllocate(PageBuffer& page, int maxPageSize)
{
    page.maxPageSize = maxPageSize > 0 ? maxPageSize : kPageDefaultMaxSize;
    // The content limit holds whatever the max page size says.
    int size = page.maxPageSize > static_cast<int>(kPageContentLimit) ? page.maxPageSize
                                                                        : static_cast<int>(kPageContentLimit);
    // Freeing first lets a page be allocated again. If malloc fails, bytes stays null and every
    // append returns false.
    free(page.bytes);
    page.bytes = static_cast<char*>(malloc(static_cast<size_t>(size) + kSlack));
    pageClear(page);
    return page.bytes != nullptr;
}

void pageRelease(PageBuffer& page)
{
    free(page.bytes);
    page.bytes = nullptr;
    pageClear(page);
}

void pageClear(PageBuffer& page)
{
    page.length = 0;
    page.depth = 0;
    page.reserved = 0;
    page.inPiece = false;
    page.pieceRefused = false;
    page.cutsExpected = false;
    page.cut = false;
    if (page.bytes)
        page.bytes[0] = 0;
}

bool pageAppend(PageBuffer& page, const char* text) { return append(page, text, Form::Plain); }

bool pageAppendEscaped(PageBuffer& page, const char* text) { return append(page, text, Form::Escaped); }

bool pageAppendText(PageBuffer& page, const char* text) { return append(page, text, Form::Text); }

uint32_t pageRoom(const PageBuffer& page)
{
    uint32_t used = page.length + page.reserved;
    // One byte less than the gap, because fits requires end plus reserved to stay strictly under
    // the limit: length 1000 with reserved 2 gives room 5, ending at 1005 + 2 = 1007.
    return used + 1 < kPageContentLimit ? kPageContentLimit - 1 - used : 0;
}

size_t pageEscapedFit(const char* text, uint32_t room, uint32_t& written)
{
    size_t taken = 0;
    written = 0;
    while (text[taken] != 0) {
        char unit[6];
        uint32_t size = 0;
        uint32_t used = encode(text + taken, Form::Escaped, unit, size);
        // Stops at the first character that does not fit, even when a shorter one behind it would
        // fit, so the count always covers a prefix of the text.
        if (written + size > room)
            break;
        written += size;
        taken += used;
    }
    return taken;
}

void pageBegin(PageBuffer& page)
{
    page.inPiece = true;
    page.pieceStart = page.length;
    page.pieceRefused = false;
    // The comma is written inside the piece, so a comma that does not fit refuses the piece and is
    // rolled back with it.
    if (page.depth > 0 && page.levels[page.depth - 1].hasItem)
        append(page, ",", Form::Plain);
}

bool pageEnd(PageBuffer& page) { return endPiece(page, nullptr); }

bool pageEndOpening(PageBuffer& page, const char* closer) { return endPiece(page, closer); }

bool pageOpen(PageBuffer& page, const char* opening, const char* closer)
{
    pageBegin(page);
    pageAppend(page, opening);
    return pageEndOpening(page, closer);
}

bool pageStringItem(PageBuffer& page, const char* text)
{
    pageBegin(page);
    pageAppend(page, "\"");
    pageAppendEscaped(page, text);
    pageAppend(page, "\"");
    return pageEnd(page);
}

bool pageStringMember(PageBuffer& page, const char* key, const char* value)
{
    pageBegin(page);
    pageAppend(page, "\"");
    pageAppendEscaped(page, key);
    pageAppend(page, "\":\"");
    pageAppendEscaped(page, value);
    pageAppend(page, "\"");
    return pageEnd(page);
}

void pageExpectCuts(PageBuffer& page) { page.cutsExpected = true; }

void pageKeepRoom(PageBuffer& page, uint32_t n) { page.reserved += n; }

// Clamped at zero, so giving back more than was kept cannot wrap the unsigned count.
void pageGiveRoom(PageBuffer& page, uint32_t n) { page.reserved -= n < page.reserved ? n : page.reserved; }

void pageClose(PageBuffer& page)
{
    // Returns without writing when no level is open or no block exists.
    if (page.depth == 0 || page.bytes == nullptr)
        return;
    page.depth -= 1;
    const char* closer = page.levels[page.depth].closer;
    size_t n = strlen(closer);
    // No room check is needed, since the closer's bytes have been in reserved since its opening;
    // the memcpy also copies its terminator.
    page.reserved -= static_cast<uint32_t>(n);
    memcpy(page.bytes + page.length, closer, n + 1);
    page.length += static_cast<uint32_t>(n);
}

void pageCloseAll(PageBuffer& page)
{
    while (page.depth > 0 && page.bytes != nullptr)
        pageClose(page);
}

// Returns an empty text while no block is allocated.
const char* pageText(const PageBuffer& page) { return page.bytes ? page.bytes : ""; }

uint32_t pageLength(const PageBuffer& page) { return page.length; }
