// The events the daemon has taken from the host, kept for every browser.
//
// The host holds one queue of events for the whole unit, and each getEvents()
// empties it: whichever browser polled first used to take an event away from
// the others. Every event taken is therefore also written here, numbered, so
// that each client can ask for the events after the last number it saw.
//
// The ring is a fixed run of bytes in static storage. Each event is one
// record, a member name and a value text, each behind its length byte; a new
// record pushes out the oldest ones until it fits. Numbers only grow: the
// first event of a run is numbered one past the base the run began with, and
// every event the next number. A record may wrap round the end of the bytes;
// a reader copies it out.
#pragma once

#include <cstdint>

// Room for about 30 of the host's fullest answers (a reply carries at most
// some 250 bytes of event texts), and between 300 and 2700 events, by their
// size: many seconds of a busy unit even when every client polls only once
// a second.
constexpr uint32_t kEventRingBytes = 8192;
// Longest name and value text of one event, each cut to this many bytes (a
// host reply cannot carry more anyway).
constexpr uint32_t kEventTextMax = 255;

struct EventRing {
    uint8_t bytes[kEventRingBytes];
    uint32_t tail;   // where the oldest record begins
    uint32_t used;   // bytes the records take
    uint32_t count;  // records held
    uint64_t newest; // the newest event's number; the base while none was taken
};

// One event copied out of the ring.
struct EventView {
    uint64_t number;
    char name[kEventTextMax + 1];
    char value[kEventTextMax + 1];
};

// Where a reader stands: the next record to read and its number.
struct EventCursor {
    uint32_t offset;
    uint64_t number;
    uint32_t left; // records still to read
};

enum class EventSeek {
    Found,  // the cursor stands behind the number asked for
    Behind, // the events after that number were pushed out already
    Ahead,  // no event of that number was ever handed out in this run
};

// Empties the ring; the first event pushed is numbered base + 1.
void eventRingInit(EventRing& ring, uint64_t base);
// Writes one event, pushing out the oldest ones until it fits; texts longer
// than kEventTextMax are cut between two characters.
void eventRingPush(EventRing& ring, const char* name, const char* value);
uint64_t eventRingNewest(const EventRing& ring);
// The number of the oldest event held; newest + 1 while none is.
uint64_t eventRingOldest(const EventRing& ring);
// Places the cursor before the first event after number `after`.
EventSeek eventRingSeek(const EventRing& ring, uint64_t after, EventCursor& cursor);
// Copies the event at the cursor out and moves on; false after the newest.
bool eventRingNext(const EventRing& ring, EventCursor& cursor, EventView& event);
