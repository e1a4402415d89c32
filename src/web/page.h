// The response page: a heap block allocated once at set-up, of which at most
// 1007 bytes (header block included) are ever sent.
//
// A JSON page is written in pieces: a member, a row, an array item, or the
// opening of an object or array. A piece goes into the page whole or not at
// all, and the page keeps free the bytes that the closing text of every open
// object and array still needs. So a page that runs out of room is a shorter
// valid JSON document: the pieces that fit, in order, closed properly. Each
// piece left out prints the "Critical error" line on standard output.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kPageContentLimit = 1008;
constexpr int kPageDefaultMaxSize = 16384;
// Objects and arrays open at once. Only nested Variants go deep, and the
// page's size stops them long before this.
constexpr int32_t kPageDepth = 96;

struct PageLevel {
    const char* closer; // the text that closes it
    bool hasItem;       // whether a piece stands in it (the next one follows a comma)
};

struct PageBuffer {
    char* bytes;
    uint32_t length;
    int maxPageSize;
    PageLevel levels[kPageDepth]; // the open objects and arrays, innermost last
    int32_t depth;
    uint32_t reserved; // bytes the open levels' closers and the kept tails need
    // The piece being written: where it began, and whether it has run out of room.
    bool inPiece;
    uint32_t pieceStart;
    bool pieceRefused;
    // The pieces left out go on a later page (a cursor page says where), so
    // leaving one out is no error to report.
    bool cutsExpected;
    // Something was left out that no later page carries.
    bool cut;
};

// Allocates the block (max page size + 128 bytes; 16384 for 0 or less).
bool pageAllocate(PageBuffer& page, int maxPageSize);
void pageRelease(PageBuffer& page);
// Empties the page, open levels included.
void pageClear(PageBuffer& page);

// Outside a piece, an append is refused (false, with the "Critical error"
// line) when the page would reach the content limit with the open levels'
// closers behind it. Inside a piece, a refused append refuses the piece.
bool pageAppend(PageBuffer& page, const char* text);
// The same for a text placed inside a JSON string: a backslash goes before
// every backslash and double quote, control characters become \u00XX, and a
// byte that begins no UTF-8 character becomes the \u00XX of that byte read
// as Latin-1.
bool pageAppendEscaped(PageBuffer& page, const char* text);
// Bare text (not JSON): UTF-8 characters as they are, a byte that begins no
// UTF-8 character as the UTF-8 form of that byte read as Latin-1.
bool pageAppendText(PageBuffer& page, const char* text);

// Bytes that can still be appended now, the kept room left aside.
uint32_t pageRoom(const PageBuffer& page);
// How many bytes of text fit in room bytes once escaped as pageAppendEscaped
// writes them, cut between two characters; written receives what they take.
size_t pageEscapedFit(const char* text, uint32_t room, uint32_t& written);

// Begins a piece; inside an object or array that already holds a piece, the
// piece begins with the comma.
void pageBegin(PageBuffer& page);
// Ends the piece: true when it stays whole in the page, false when it was
// taken back out.
bool pageEnd(PageBuffer& page);
// Ends a piece that opens an object or array, which closer closes: it stays
// only when its closer fits behind it as well.
bool pageEndOpening(PageBuffer& page, const char* closer);
// An opening as a piece of its own.
bool pageOpen(PageBuffer& page, const char* opening, const char* closer);
// A JSON string as a piece of its own (an array's item), escaped.
bool pageStringItem(PageBuffer& page, const char* text);
// A member "key":"value" as a piece of its own, both escaped.
bool pageStringMember(PageBuffer& page, const char* key, const char* value);
// Says that this page's pieces continue on a later page when they do not
// all fit: a piece left out prints nothing. Until the page is cleared.
void pageExpectCuts(PageBuffer& page);
// Keeps n more bytes free behind the pieces to come, for a tail written once
// they are in (a count or a cursor that says how far they reached); the
// pieces are cut as if the tail stood there already. pageGiveRoom hands the
// bytes back just before the tail is written.
void pageKeepRoom(PageBuffer& page, uint32_t n);
void pageGiveRoom(PageBuffer& page, uint32_t n);
// Writes the innermost open level's closer (its room was kept).
void pageClose(PageBuffer& page);
void pageCloseAll(PageBuffer& page);

const char* pageText(const PageBuffer& page);
uint32_t pageLength(const PageBuffer& page);
