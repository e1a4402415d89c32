/*
 * Holds numbered host events in a circular byte buffer. Push appends a record of two length bytes,
 * a name and a value after the used bytes, dropping records at the tail until it fits. Seek walks
 * the record headers from the tail to stand after a given number, and next copies records out
 * through that cursor. Offsets wrap at kEventRingBytes, and numbers are not stored but follow from
 * newest and count.
 */
#include "web/event_ring.h"

#include <cstring>

#include "web/utf8_text.h"

namespace {

// An offset past the end wraps, so a record's second length byte may lie at the start.
uint8_t byteAt(const EventRing& ring, uint32_t offset) { return ring.bytes[offset % kEventRingBytes]; }

// Bytes of the record at offset: its two length bytes and its two texts.
uint32_t recordSize(const EventRing& ring, uint32_t offset)
{
    return 2u + byteAt(ring, offset) + byteAt(ring, offset + 1);
}

void put(EventRing& ring, uint32_t& offset, const void* bytes, uint32_t n)
{
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n; ++i) {
        ring.bytes[offset] = from[i];
        offset = (offset + 1) % kEventRingBytes;
    }
}

void take(const EventRing& ring, uint32_t& offset, char* to, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        to[i] = static_cast<char>(ring.bytes[offset]);
        offset = (offset + 1) % kEventRingBytes;
    }
    // The terminator goes after the n bytes; EventView's texts hold kEventTextMax + 1 bytes, so n
    // up to 255 fits.
    to[n] = 0;
}

// The length in bytes of the text as utf8Fit cuts it to at most kEventTextMax; a null text counts
// as empty.
uint32_t fitted(const char* text) { return static_cast<uint32_t>(utf8Fit(text ? text : "", kEventTextMax)); }

} // namespace

void eventRingInit(EventRing& ring, uint64_t base)
{
    ring.tail = 0;
    ring.used = 0;
    ring.count = 0;
    ring.newest = base;
}

void eventRingPush(EventRing& ring, const char* name, const char* value)
{
    uint32_t nameLength = fitted(name);
    uint32_t valueLength = fitted(value);
    uint32_t need = 2 + nameLength + valueLength;
    // need is at most 512 bytes, so the ring always makes room.
    while (kEventRingBytes - ring.used < need) {
        uint32_t size = recordSize(ring, ring.tail);
        // Dropping the oldest record moves the tail past it; newest stays, so oldest = newest + 1
        // - count rises by one.
        ring.tail = (ring.tail + size) % kEventRingBytes;
        ring.used -= size;
        ring.count -= 1;
    }
    // Free bytes begin where the used ones end: tail 8000 and used 500 give (8500) % 8192 = 308.
    uint32_t at = (ring.tail + ring.used) % kEventRingBytes;
    uint8_t lengths[2] = {static_cast<uint8_t>(nameLength), static_cast<uint8_t>(valueLength)};
    put(ring, at, lengths, 2);
    put(ring, at, name, nameLength);
    put(ring, at, value, valueLength);
    ring.used += need;
    ring.count += 1;
    ring.newest += 1;
}

uint64_t eventRingNewest(const EventRing& ring) { return ring.newest; }

uint64_t eventRingOldest(const EventRing& ring) { return ring.newest + 1 - ring.count; }

EventSeek eventRingSeek(const EventRing& ring, uint64_t after, EventCursor& cursor)
{
    if (after > ring.newest)
        return EventSeek::Ahead;
    uint64_t oldest = eventRingOldest(ring);
    // after may be one less than oldest: with oldest 11, asking after 10 reads from the first
    // event held.
    if (after + 1 < oldest)
        return EventSeek::Behind;
    // O(events held) record headers to walk: a few hundred at most, once a poll.
    cursor.offset = ring.tail;
    cursor.number = oldest;
    cursor.left = ring.count;
    while (cursor.number <= after) {
        cursor.offset = (cursor.offset + recordSize(ring, cursor.offset)) % kEventRingBytes;
        cursor.number += 1;
        cursor.left -= 1;
    }
    return EventSeek::Found;
}

bool eventRingNext(const EventRing& ring, EventCursor& cursor, EventView& event)
{
    if (cursor.left == 0)
        return false;
    uint32_t offset = cursor.offset;
    uint32_t nameLength = byteAt(ring, offset);
    uint32_t valueLength = byteAt(ring, offset + 1);
    offset = (offset + 2) % kEventRingBytes;
    take(ring, offset, event.name, nameLength);
    take(ring, offset, event.value, valueLength);
    event.number = cursor.number;
    cursor.offset = offset;
    cursor.number += 1;
    cursor.left -= 1;
    return true;
}
