// The spine of the daemon: start-up, the one main loop with its poll set,
// the 500-ms tick and the two request slots, and shutdown.
#pragma once

#include <csignal>
#include <cstdint>
#include <zmq.h>

#include "hostlink/clink_packet.h"
#include "peer/forward_envelope.h"
#include "platform/clock.h"

enum PollItem : int {
    PollWeb = 0,       // the web front end's listening descriptor
    PollSerial = 1,    // the serial link to the host
    PollServer = 2,    // the ZMQ server socket
    PollClient = 3,    // the client socket of the pending remote request
    PollHeartbeat = 4, // the heartbeat socket
    PollItemCount = 5,
};

// The one request from the local host to a peer that can be outstanding.
struct RemoteRequestSlot {
    bool pending;
    uint8_t targetId;
    uint8_t sequence; // advanced before each send; the first request carries 1
    TimeValue deadline;
};

// The one request from a peer to the local host that can be outstanding.
struct InboundRequestSlot {
    bool pending;
    uint8_t requesterId;   // DeviceTable index, plus 128 for envelope kind 5
    uint8_t savedSequence; // the request's tag as it arrived
    char requesterName[kHostNameSize + 1];
    TimeValue deadline;
};

struct ForwarderState {
    uint32_t verbose;
    volatile sig_atomic_t runFlag;
    // Set by SIGINT; a stop asked for during start-up is not lost when the loop begins.
    volatile sig_atomic_t stopRequested;
    zmq_pollitem_t pollItems[PollItemCount];
    bool switchPollingAvailable;
    RemoteRequestSlot remote;
    InboundRequestSlot inbound;
    MessageBuffer hostBuffer;
    // Every ZMQ message is received here; also the scratch space where packets
    // for the host are built.
    uint8_t peerBuffer[kPeerBufferBytes];
    TimeValue nextTick;
    uint32_t tickCounter;
    bool lastCableState;
    const char* serialPath;
    const char* fastcgiPath;
};

constexpr TimeValue kTickInterval{0, 500000};
constexpr TimeValue kRemoteRequestDeadline{1, 900000};
constexpr TimeValue kInboundRequestDeadline{1, 0};
constexpr int kPollTimeoutMs = 50;
constexpr int32_t kSlowHandlerMs = 1000;

ForwarderState& forwarder();
// Back to the state before start-up (tests).
void resetForwarder();

// main's whole body: any argument turns on verbose mode; the status is always 0.
int forwarderMain(int argc, char** argv);
bool forwarderInit();
void run();
// One pass of the loop: poll, tick, handlers, deadlines.
void runPass();
void forwarderCleanup();

inline int serialDescriptor() { return forwarder().pollItems[PollSerial].fd; }

// Turns a received packet into a status reply and writes it to the host.
ssize_t replyToHost(uint8_t* packet, ClinkStatus status);
// Writes a packet built in place to the host, traced with ">>>".
ssize_t writeToHost(const uint8_t* packet, uint32_t length);

// Trace points, printed only in verbose mode: the tag and the bytes in hex.
void tracePacket(const uint8_t* packet, uint32_t length, const char* tag);
void traceEnvelope(const uint8_t* message, const char* tag);
