// The serial line to the host processor: opened once at 115200 baud 8N1,
// written one finished packet at a time, and read one whole packet at a time
// into the packet area of a message buffer (behind the envelope area).
//
// The line takes about 11.5 kB a second and its driver holds about 4 kB, so
// a burst of frames (a studio powering up, the table dump, replies while the
// line is busy) does not fit at once. What the line does not take waits in
// the output queue, in order, and goes out when the line is writable again:
// the loop polls serialPollWriteDescriptor() for writing and calls
// serialDrain(). A frame is written whole or queued whole; when the queue is
// full a frame is dropped whole, never a part of one.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "peer/forward_envelope.h"
#include "platform/clock.h"

constexpr const char* kSerialDevice = "/dev/ttyS1";

// What crossed the line since start, for the unit's health page.
struct SerialCounters {
    uint32_t framesIn;      // whole frames read
    uint32_t badCheckBytes; // of those, frames whose check bytes hold neither as sent nor with destination 0
    uint32_t badHeaders;    // reads that found no sync byte (the line was flushed)
    uint32_t readTimeouts;  // frames that did not complete within a second
    uint32_t framesOut;     // frames written or queued whole
    uint32_t framesDropped; // frames dropped whole (queue full, or the line refused them)
    TimeValue lastHeard;    // when the last whole frame arrived (monotonic); 0/0 never
};

// This room is the line's one holder: the others ask it for the descriptor.
// Opens the line raw at 115200 baud 8N1: the descriptor, or -1 on failure
// and while a line is already open.
int serialOpen(const char* path);
// Closes the line, if open. A frame the line has taken in part is finished
// first (for a second at most), so the host's framing stays in step; the
// frames still queued behind it are discarded.
void serialClose();
// The line's descriptor for the main loop's poll; -1 while closed.
int serialDescriptor();

// Room for the whole table dump (128 rows of the largest frame, 33,280
// bytes) twice over, with replies behind it.
constexpr uint32_t kSerialQueueBytes = 65536;
constexpr uint32_t kSerialQueueFrames = 1024;

// Writes one finished frame to the line now, or queues what the line does
// not take behind the frames already waiting. count when the frame was
// written or queued; -1 when it was dropped whole (queue full, or the line
// failed before any of it was written).
ssize_t serialWrite(const uint8_t* bytes, uint32_t count);
// The descriptor to poll for writing while output waits, -1 when none does.
int serialPollWriteDescriptor();
// Writes as much of the waiting output as the line takes now, in order.
void serialDrain();
// True when a whole packet is in the packet area.
bool serialReadPacket(MessageBuffer& buffer);

const SerialCounters& serialCounters();
// Bytes and frames waiting for the line.
uint32_t serialQueuedBytes();
uint32_t serialQueuedFrames();

// Test hooks: exported for the tests; no other room calls these.
void serialFlush();
// The line is this descriptor from now on, which the test keeps and closes
// itself (-1: none); the frames queued for another are discarded.
void serialUse(int descriptor);
// Back to the state before start-up: a line this room opened is closed,
// one a test gave it is only forgotten; the queue and the counters are emptied.
void serialReset();
// The counters alone back to none.
void serialResetCounters();
