// Traffic between the local host and other units: host requests carried to
// a peer and its reply handed back, peer requests handed to the host and
// its reply carried back, and the two request deadlines. This room owns the
// two request slots and the buffer every peer message is received into.
#pragma once

#include <cstdint>

#include "hostlink/clink_packet.h"
#include "peer/forward_envelope.h"
#include "platform/clock.h"
#include "platform/io.h"

constexpr TimeValue kPeerRoutingRemoteDeadline{1, 900000};
constexpr TimeValue kPeerRoutingInboundDeadline{1, 0};

// The one request from the local host to a peer that can be outstanding.
struct RemoteRequestSlot {
    bool pending;
    uint8_t targetId;
    uint8_t sequence; // advanced before each send; the first request carries 1
    TimeValue deadline;
    // Which opening of the target row's socket the request was sent on: the
    // reply is awaited on that socket only. 0 once the loop stopped watching
    // it (the request then ends at its deadline); a row's socket closed or
    // renewed since is another opening, so the request ends the same way.
    uint32_t opening;
};

// The one request from a peer to the local host that can be outstanding.
struct InboundRequestSlot {
    bool pending;
    uint8_t requesterId;   // DeviceTable index, plus 128 for envelope kind 5
    uint8_t savedSequence; // the request's tag as it arrived
    char requesterName[kEnvelopeNameSize + 1];
    TimeValue deadline;
};

// How the requests between units ended, since start, for the health page.
struct PeerCounters {
    uint32_t outSent;      // host requests sent to a peer
    uint32_t outAnswered;  // ... whose reply went back to the host
    uint32_t outTimedOut;  // ... answered NoResponse at the deadline (or the reply came too late)
    uint32_t outFailed;    // ... that could not be sent, or whose reply was unusable
    uint32_t outAbandoned; // ... given up because the host sent the next one first
    uint32_t inReceived;   // messages on the server socket
    uint32_t inAnswered;   // ... whose request the host answered in time
    uint32_t inTimedOut;   // ... answered NoResponse at the deadline
    uint32_t inRefused;    // ... answered with a status at once (malformed, unknown unit, not ready)
};

struct PeerRoutingState {
    PeerCounters counters;
    RemoteRequestSlot remote;
    InboundRequestSlot inbound;
    // Every ZeroMQ message is received here and answered in place; nothing
    // else is built here.
    uint8_t peerBuffer[kPeerBufferBytes];
    // Where this room builds its own status replies: to the host when a
    // remote request fails or ends at its deadline, to a peer when its
    // request ends at its deadline. One at a time; none of them nests.
    uint8_t statusBuffer[kEnvelopeSize + kPacketMaxSize];
};

// A packet from the host for destination id 2 and up, read into message
// behind its envelope area; fill is the reader's fill position.
void peerRoutingFromHost(uint8_t* message, uint32_t fill);
// The server socket is readable: a request from a peer.
void onZmqServerEvent();
// The pending remote request's socket is readable: the peer's reply.
void onZmqClientEvent();
// After a pass's handlers: the remote deadline first, then the inbound one.
void peerRoutingCheckDeadlines();

// The socket the pending remote request waits on, for the main loop's poll;
// no socket while none is awaited.
PollHandle peerRoutingReplyHandle();
// The loop's poll failed: the pending request stops watching its socket and
// ends at its deadline.
void peerRoutingStopWatching();

const PeerCounters& peerCounters();

// Test hooks: exported for the tests; no other room calls these.
PeerRoutingState& peerRouting();
// Both slots idle, nothing awaited.
void peerRoutingReset();
// Turns the received message in place into a status reply to its sender
// and sends it on the server socket.
bool peerRoutingReply(uint8_t* message, ClinkStatus status);
