#include "core/peer_routing.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "core/host_line.h"
#include "discovery/device_table.h"
#include "log/log_channel.h"
#include "peer/zmq_transport.h"

namespace {

constexpr uint32_t kPacketHeaderBytes = 5;
// A class byte and the two check bytes: the least a packet's length byte
// can say for its check bytes to land behind its header.
constexpr uint32_t kSmallestLengthByte = 3;
constexpr uint8_t kStatusPacketClass = 1;

PeerRoutingState routing{};

// A peer's packet goes to the host as from the unit's row, with tag 0 and
// its check bytes computed afresh for the new header.
void passToHost(uint8_t* packet, uint32_t length, uint8_t source)
{
    packet[kPacketOffsetTag] = 0;
    packetReaddress(packet, source);
    packetComputeCheckBytes(packet);
    hostLineWrite(packet, length);
}

// A received message keeps its packet within the bytes that arrived: long
// enough for an envelope and a packet header, a message length no larger
// than what was received, and a packet that begins with its sync byte and
// whose own length says exactly the rest of the message. The host is
// written the message's packet as one frame, so a frame without its sync
// byte, bytes behind the frame, or check bytes computed into its header
// would cost the host its framing. A message is one frame: what came in
// further frames was never part of it.
bool wellFormed(const uint8_t* message, uint32_t received, uint32_t frames)
{
    uint32_t length = envelopeMessageLength(message);
    if (frames != 1 || received < kEnvelopeSize + kPacketHeaderBytes || length < kEnvelopeSize + kPacketHeaderBytes ||
        length > received)
        return false;
    const uint8_t* packet = envelopePacket(message);
    return packet[kPacketOffsetSync] == kPacketSync && packetLengthByte(packet) >= kSmallestLengthByte &&
           packetTotalLength(packet) == length - kEnvelopeSize;
}

// Receives into peerBuffer; the bytes that did not arrive read as zero, so a
// short message can still be answered without taking stale bytes for its own.
uint32_t bytesReceived(uint32_t size)
{
    uint32_t received = size < kPeerBufferBytes ? size : kPeerBufferBytes;
    memset(routing.peerBuffer + received, 0, kPeerBufferBytes - received);
    return received;
}

// The 10-byte status reply from the remote target.
void statusFromTarget(ClinkStatus status)
{
    uint8_t* packet = routing.statusBuffer;
    packetInit(packet, kStatusPacketClass);
    packet[kPacketOffsetDestination] = routing.remote.targetId;
    hostLineReply(packet, status);
}

void endRemoteRequest()
{
    routing.remote.pending = false;
    routing.remote.opening = 0;
}

// The request is awaited on the socket it was sent on, while the row still has it.
bool awaitingReply(const RemoteRequestSlot& remote)
{
    return remote.pending && remote.opening != 0 &&
           zmqClientPollHandle(remote.targetId).opening == remote.opening;
}

void sendRequestToPeer(uint8_t* message, uint8_t* packet, int32_t peer)
{
    RemoteRequestSlot& remote = routing.remote;
    if (remote.pending) {
        // The host moved on: the old request gets no answer, and its socket,
        // still owing a receive, is let go of; the next use opens a fresh one.
        routing.counters.outAbandoned += 1;
        endRemoteRequest();
        zmqClientClose(remote.targetId);
    }
    const DeviceTable& table = deviceTable();
    // Rows 0 and 1 are this unit and its web front end: no socket reaches them.
    if (!deviceTableIsPeer(table, peer) || !zmqClientOpen(peer, deviceTableAddressAt(table, peer))) {
        routing.counters.outFailed += 1;
        logLine('r', "Failed to get device %d socket\n", peer);
        hostLineReply(packet, ClinkStatus::Failure);
        return;
    }
    remote.sequence = static_cast<uint8_t>(remote.sequence + 1);
    packet[kPacketOffsetTag] = remote.sequence;
    if (!zmqClientSend(peer, message, envelopeMessageLength(message))) {
        routing.counters.outFailed += 1;
        hostLineReply(packet, ClinkStatus::Failure);
        return;
    }
    routing.counters.outSent += 1;
    remote.pending = true;
    remote.targetId = static_cast<uint8_t>(peer);
    remote.opening = zmqClientPollHandle(peer).opening;
    remote.deadline = clockNow();
    clockAdd(remote.deadline, kPeerRoutingRemoteDeadline);
}

void sendReplyToRequester(uint8_t* message, uint8_t* packet, uint8_t id)
{
    InboundRequestSlot& inbound = routing.inbound;
    // Without a matching request outstanding (none, another requester, or
    // already answered at its deadline) the host's reply has nowhere to go.
    if (!inbound.pending || inbound.requesterId != id)
        return;
    inbound.pending = false;
    routing.counters.inAnswered += 1;
    packet[kPacketOffsetTag] = inbound.savedSequence;
    zmqServerSend(message, envelopeMessageLength(message));
}

} // namespace

PeerRoutingState& peerRouting() { return routing; }

const PeerCounters& peerCounters() { return routing.counters; }

void peerRoutingReset() { routing = PeerRoutingState{}; }

void peerRoutingFromHost(uint8_t* message, uint32_t fill)
{
    DeviceTable& table = deviceTable();
    uint8_t* packet = envelopePacket(message);
    uint8_t id = packet[kPacketOffsetDestination];
    int32_t peer = id;
    if (id > 128) {
        envelopeInit(message, EnvelopeHostAltRequest);
        peer = id - 128;
    } else {
        envelopeInit(message, EnvelopeHostRequest);
    }
    bool reply = packetClassOf(packet) == static_cast<uint8_t>(PacketClass::Reply);
    const char* name = deviceTableHostNameAt(table, peer);
    if (name == nullptr) {
        if (!reply) {
            routing.counters.outFailed += 1;
            hostLineReply(packet, ClinkStatus::InvalidParameters);
        }
        return;
    }
    envelopeSetMessageLength(message, fill);
    envelopeSetDestination(message, name);
    envelopeSetSource(message, deviceTableHostNameAt(table, 0));
    if (hostLineVerbose())
        hostLineTraceEnvelope(message, "onSerialEvent >> TCP");
    if (reply)
        sendReplyToRequester(message, packet, id);
    else
        sendRequestToPeer(message, packet, peer);
}

void onZmqServerEvent()
{
    DeviceTable& table = deviceTable();
    uint8_t* message = routing.peerBuffer;
    uint32_t size = kPeerBufferBytes;
    uint32_t frames = 0;
    uint32_t sender = 0;
    if (!zmqServerReceive(message, size, frames, sender))
        return;
    routing.counters.inReceived += 1;
    uint32_t received = bytesReceived(size);
    char sourceName[kEnvelopeNameSize + 1];
    envelopeSourceName(message, sourceName);
    // Every request received is owed exactly one reply, or the server
    // socket takes no further request.
    if (!wellFormed(message, received, frames)) {
        logLine('r', "onZmqServerEvent malformed message of %u bytes from %s\n", size, sourceName);
        // What did arrive is kept; the frame marks that may not have are set.
        message[0] = 'B';
        message[1] = 'W';
        envelopePacket(message)[kPacketOffsetSync] = kPacketSync;
        routing.counters.inRefused += 1;
        peerRoutingReply(message, ClinkStatus::InvalidParameters);
        return;
    }
    int32_t requester = deviceTableFindByHostName(table, sourceName);
    uint8_t kind = envelopeKind(message);
    if (kind != EnvelopeHostRequest && kind != EnvelopeWebPeerRequest) {
        routing.counters.inRefused += 1;
        peerRoutingReply(message, ClinkStatus::InvalidParameters);
        return;
    }
    uint8_t* packet = envelopePacket(message);
    int32_t packetSize = envelopePacketLength(message);
    if (!deviceTableLocalReady(table)) {
        logLine('i', "onZmqServerEvent local device not ready yet to handle requests for %s\n", sourceName);
        routing.counters.inRefused += 1;
        peerRoutingReply(message, ClinkStatus::Busy);
    } else if (requester == -1) {
        logLine('i', "onZmqServerEvent Name %s not in device table\n", sourceName);
        routing.counters.inRefused += 1;
        peerRoutingReply(message, ClinkStatus::Busy);
    } else if (sender != deviceTableAddressAt(table, requester)) {
        // Host names are in every heartbeat: a name is taken as the unit's
        // only when the request comes from the address the unit beats from.
        in_addr address{htonl(sender)};
        char from[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, from, sizeof from);
        logLine('r', "onZmqServerEvent Name %s sent from %s, not from its unit's address\n", sourceName, from);
        routing.counters.inRefused += 1;
        peerRoutingReply(message, ClinkStatus::Busy);
    } else {
        if (kind == EnvelopeWebPeerRequest)
            requester += 128;
        logLine('i', "onZmqServerEvent sourceId %d  MsgType %d  Name %s\n", requester, kind, sourceName);
        InboundRequestSlot& inbound = routing.inbound;
        inbound.savedSequence = packet[kPacketOffsetTag];
        passToHost(packet, static_cast<uint32_t>(packetSize), static_cast<uint8_t>(requester));
        inbound.pending = true;
        inbound.requesterId = static_cast<uint8_t>(requester);
        memcpy(inbound.requesterName, sourceName, sizeof inbound.requesterName);
        inbound.deadline = clockNow();
        clockAdd(inbound.deadline, kPeerRoutingInboundDeadline);
    }
    if (hostLineVerbose())
        hostLineTraceEnvelope(message, "onZmqServerEvent");
}

void onZmqClientEvent()
{
    RemoteRequestSlot& remote = routing.remote;
    // The loop calls only while the request awaits its reply on the socket
    // it polled.
    if (!awaitingReply(remote))
        return;
    DeviceTable& table = deviceTable();
    uint8_t* message = routing.peerBuffer;
    uint32_t size = kPeerBufferBytes;
    uint32_t frames = 0;
    if (!zmqClientReceive(remote.targetId, message, size, frames)) {
        routing.counters.outFailed += 1;
        statusFromTarget(ClinkStatus::Failure);
        endRemoteRequest();
        zmqClientClose(remote.targetId);
        return;
    }
    uint32_t received = bytesReceived(size);
    uint8_t kind = envelopeKind(message);
    if (!wellFormed(message, received, frames)) {
        logLine('r', "onZmqClientEvent malformed reply of %u bytes\n", size);
        routing.counters.outFailed += 1;
        statusFromTarget(ClinkStatus::Failure);
    } else if (kind != EnvelopeHostRequest && kind != EnvelopeWebPeerRequest) {
        routing.counters.outFailed += 1;
        statusFromTarget(ClinkStatus::Failure);
    } else if (clockExpired(remote.deadline)) {
        // Too late for the host, which the main loop would tell the same.
        routing.counters.outTimedOut += 1;
        statusFromTarget(ClinkStatus::NoResponse);
    } else {
        uint8_t* packet = envelopePacket(message);
        char sourceName[kEnvelopeNameSize + 1];
        envelopeSourceName(message, sourceName);
        int32_t source = deviceTableFindByHostName(table, sourceName);
        // A reply to an older request, or from another unit, is not the
        // answer the host waits for.
        if (packet[kPacketOffsetTag] == remote.sequence && source == remote.targetId) {
            routing.counters.outAnswered += 1;
            passToHost(packet, static_cast<uint32_t>(envelopePacketLength(message)), static_cast<uint8_t>(source));
        } else {
            routing.counters.outFailed += 1;
        }
    }
    endRemoteRequest();
}

void peerRoutingCheckDeadlines()
{
    RemoteRequestSlot& remote = routing.remote;
    if (remote.pending && clockExpired(remote.deadline)) {
        routing.counters.outTimedOut += 1;
        logLine('r', "remote request timed out\n");
        endRemoteRequest();
        // The request socket still owes a receive and cannot send again.
        zmqClientClose(remote.targetId);
        statusFromTarget(ClinkStatus::NoResponse);
    }
    InboundRequestSlot& inbound = routing.inbound;
    if (inbound.pending && clockExpired(inbound.deadline)) {
        routing.counters.inTimedOut += 1;
        logLine('r', "Server inbound request timed out\n");
        inbound.pending = false;
        uint8_t* message = routing.statusBuffer;
        envelopeInit(message, EnvelopeHostRequest);
        envelopeSetSource(message, inbound.requesterName);
        uint8_t* packet = envelopePacket(message);
        packetInit(packet, kStatusPacketClass);
        packet[kPacketOffsetDestination] = inbound.requesterId;
        packet[kPacketOffsetTag] = inbound.savedSequence;
        peerRoutingReply(message, ClinkStatus::NoResponse);
    }
}

bool peerRoutingReply(uint8_t* message, ClinkStatus status)
{
    uint8_t* packet = envelopePacket(message);
    packetMakeReply(packet, status);
    envelopeSetPacketLength(message, packetFinalize(packet));
    char requester[kEnvelopeNameSize + 1];
    envelopeSourceName(message, requester);
    envelopeSetDestination(message, requester);
    envelopeSetSource(message, deviceTableHostNameAt(deviceTable(), 0));
    if (hostLineVerbose())
        hostLineTraceEnvelope(message, "TCP >> TCP");
    return zmqServerSend(message, envelopeMessageLength(message));
}

PollHandle peerRoutingReplyHandle()
{
    const RemoteRequestSlot& remote = routing.remote;
    return awaitingReply(remote) ? zmqClientPollHandle(remote.targetId) : PollHandle{nullptr, -1, 0};
}

void peerRoutingStopWatching() { routing.remote.opening = 0; }
