// The spine of the daemon: start-up, the one main loop with its poll set and
// the 500-ms tick, and shutdown. The loop owns only its own state: each pass
// it builds the poll set from the handles the rooms give, and hands an event
// only to the socket it polled.
#pragma once

#include <csignal>
#include <cstdint>
#include <zmq.h>

#include "hostlink/clink_packet.h"
#include "platform/clock.h"
#include "platform/io.h"

enum PollItem : int {
    PollWeb = 0,       // the web front end's listening descriptor, while no request is in progress
    PollSerial = 1,    // the serial link to the host
    PollServer = 2,    // the ZMQ server socket
    PollClient = 3,    // the socket the pending remote request waits on
    PollHeartbeat = 4, // the heartbeat socket
    PollSerialOut = 5, // the serial link, for writing, while output waits for it
    PollCommand = 6,   // the running system program's end, where the kernel can tell it
    PollItemCount = 7,
};

struct ForwarderState {
    volatile sig_atomic_t runFlag;
    // Set by SIGINT; a stop asked for during start-up is not lost when the loop begins.
    volatile sig_atomic_t stopRequested;
    // Built afresh before every poll; nothing else writes them.
    zmq_pollitem_t pollItems[PollItemCount];
    // What each item watched in this pass's poll: its event goes to a
    // handler only while the room still gives that same handle.
    PollHandle polled[PollItemCount];
    bool switchPollingAvailable;
    TimeValue nextTick;
    uint32_t tickCounter;
    bool lastCableState;
    // The peers' listener, stopped for want of descriptors, listens again
    // no sooner than this; the rest it took, and when it last listened again.
    TimeValue listenerRestUntil;
    int32_t listenerRestMs;
    TimeValue listenerResumed;
    // Where the start's ready signal and the tick's reports are built.
    uint8_t packet[kPacketMaxSize];
    const char* serialPath;
    const char* fastcgiPath;
};

constexpr TimeValue kForwarderTick{0, 500000};
// The longest the poll waits. Each wake-up costs CPU whether or not anything
// happened, so this sets the idle daemon's CPU floor (20 wake-ups a second);
// in return the tick and the request deadlines run at most 50 ms late.
constexpr int kForwarderPollTimeoutMs = 50;
constexpr int32_t kForwarderSlowHandlerMs = 1000;
// Descriptors kept free for the daemon's own work (a page, a query, a file,
// a peer socket) by refusing peers' new connections while fewer are left.
constexpr int kForwarderDescriptorReserve = 16;
// How long the peers' listener rests once stopped: 5 s, doubled for each
// stop that comes within a minute of listening again, up to a minute.
constexpr int32_t kForwarderListenerRestMs = 5000;
constexpr int32_t kForwarderListenerRestMostMs = 60000;

// main's whole body: any argument turns on verbose mode; the status is always 0.
int forwarderMain(int argc, char** argv);

// The means core hands the lower rooms to reach the host and each other
// (the way to the host for web requests, the heartbeat's configurer):
// start-up, the tests and the fuzz targets all wire the rooms through this.
void forwarderWireRooms();
// Every room back to its state before start-up, each through its own reset
// beside its state; what a room held (sockets, descriptors, children) is
// let go of. The log channel is opened once for the process and stays; the
// seams (clock, io, network platform, command runner) are whoever installed
// them's to put back.
void forwarderResetRooms();

// Test hooks: exported for the tests; no other room calls these.
// The steps of forwarderMain, for a test to drive one at a time.
ForwarderState& forwarder();
// Back to the state before start-up.
void forwarderReset();
bool forwarderInit();
// The loop: the ready signal, then passes until SIGINT.
void forwarderRun();
// What run does before its first pass: the first tick 500 ms from now.
void forwarderPrepareRun();
// One pass of the loop: poll, tick, handlers, deadlines.
void forwarderRunPass();
void forwarderCleanup();

// What the room behind a poll item gives to watch now.
PollHandle forwarderPollHandle(PollItem item);
