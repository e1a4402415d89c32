#include "core/peer_routing.h"

#include <cstring>

#include "core/forwarder.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "peer/zmq_transport.h"

void (*addressReportRequest)() = nullptr;

namespace {

constexpr uint32_t kPacketHeaderBytes = 5;
// A class byte and the two check bytes: the least a packet's length byte
// can say for its check bytes to land behind its header.
constexpr uint32_t kSmallestLengthByte = 3;
constexpr uint8_t kStatusPacketClass = 1;

// The row whose socket stands in poll item 3, so that the item can let go
// of a socket that the table closes.
int32_t clientItemRow = -1;

void setClientItem(void* socket, int32_t row)
{
    forwarder().pollItems[PollClient].socket = socket;
    clientItemRow = socket ? row : -1;
}

// A failed send renews the server socket; the poll set must watch the new one.
bool sendOnServer(const uint8_t* message, uint32_t count)
{
    bool sent = serverSend(message, count);
    if (!sent) {
        zmq_pollitem_t& item = forwarder().pollItems[PollServer];
        item.socket = serverSocket();
        item.fd = -1;
    }
    return sent;
}

// A received message keeps its packet within the bytes that arrived: long
// enough for an envelope and a packet header, a message length no larger
// than what was received, and a packet that begins with its sync byte and
// whose own length says exactly the rest of the message. The host is
// written the message's packet as one frame, so a frame without its sync
// byte, bytes behind the frame, or check bytes computed into its header
// would cost the host its framing.
bool wellFormed(const uint8_t* message, uint32_t received)
{
    uint32_t length = messageLength(message);
    if (received < kEnvelopeSize + kPacketHeaderBytes || length < kEnvelopeSize + kPacketHeaderBytes ||
        length > received)
        return false;
    const uint8_t* packet = packetOf(message);
    return packet[kOffsetSync] == kSync && lengthByte(packet) >= kSmallestLengthByte &&
           totalLength(packet) == length - kEnvelopeSize;
}

// Receives into peerBuffer; the bytes that did not arrive read as zero, so a
// short message can still be answered without taking stale bytes for its own.
uint32_t bytesReceived(uint32_t size)
{
    uint32_t received = size < kPeerBufferBytes ? size : kPeerBufferBytes;
    memset(forwarder().peerBuffer + received, 0, kPeerBufferBytes - received);
    return received;
}

// The 10-byte status reply from the remote target, built in peerBuffer.
void statusFromTarget(ClinkStatus status)
{
    ForwarderState& f = forwarder();
    uint8_t* packet = f.peerBuffer;
    packetInit(packet, kStatusPacketClass);
    packet[kOffsetDestination] = f.remote.targetId;
    replyToHost(packet, status);
}

void endRemoteRequest()
{
    forwarder().remote.pending = false;
    setClientItem(nullptr, -1);
}

void sendRequestToPeer(uint8_t* message, uint8_t* packet, int32_t peer)
{
    ForwarderState& f = forwarder();
    DeviceTable& table = deviceTable();
    if (f.remote.pending) {
        // The host moved on: the old request gets no answer, and its socket,
        // still owing a receive, is replaced.
        f.remote.pending = false;
        reconnect(table, f.remote.targetId);
        setClientItem(nullptr, -1);
    }
    void* socket = clientSocketAt(table, peer);
    setClientItem(socket, peer);
    if (socket == nullptr) {
        logLine('r', "Failed to get device %d socket\n", peer);
        replyToHost(packet, ClinkStatus::Failure);
        return;
    }
    f.remote.sequence = static_cast<uint8_t>(f.remote.sequence + 1);
    packet[kOffsetTag] = f.remote.sequence;
    if (!clientSend(socket, message, messageLength(message))) {
        replyToHost(packet, ClinkStatus::Failure);
        return;
    }
    f.remote.pending = true;
    f.remote.targetId = static_cast<uint8_t>(peer);
    f.remote.deadline = timeNow();
    timevalAdd(f.remote.deadline, kRemoteRequestDeadline);
}

void sendReplyToRequester(uint8_t* message, uint8_t* packet, uint8_t id)
{
    InboundRequestSlot& inbound = forwarder().inbound;
    // Without a matching request outstanding (none, another requester, or
    // already answered at its deadline) the host's reply has nowhere to go.
    if (!inbound.pending || inbound.requesterId != id)
        return;
    inbound.pending = false;
    packet[kOffsetTag] = inbound.savedSequence;
    sendOnServer(message, messageLength(message));
}

void dumpDeviceTable()
{
    const DeviceTable& table = deviceTable();
    for (int32_t i = 0; i < count(table); ++i) {
        if (i == 1)
            continue;
        logLine('i', "DEVTBL %02d - %-24s\n", i, nameAt(table, i));
    }
}

} // namespace

void routeHostPacketToPeer()
{
    ForwarderState& f = forwarder();
    DeviceTable& table = deviceTable();
    uint8_t* message = f.hostBuffer.bytes;
    uint8_t* packet = packetOf(message);
    uint8_t id = packet[kOffsetDestination];
    int32_t peer = id;
    if (id > 128) {
        initEnvelope(message, KindHostAltRequest);
        peer = id - 128;
    } else {
        initEnvelope(message, KindHostRequest);
    }
    bool reply = packetClassOf(packet) == static_cast<uint8_t>(PacketClass::Reply);
    const char* name = hostNameAt(table, peer);
    if (name == nullptr) {
        if (!reply)
            replyToHost(packet, ClinkStatus::InvalidParameters);
        return;
    }
    setMessageLength(message, f.hostBuffer.readState.fillPosition);
    setDestinationName(message, name);
    setSourceName(message, hostNameAt(table, 0));
    if (f.verbose)
        traceEnvelope(message, "onSerialEvent >> TCP");
    if (reply)
        sendReplyToRequester(message, packet, id);
    else
        sendRequestToPeer(message, packet, peer);
}

void onZmqServerEvent()
{
    ForwarderState& f = forwarder();
    DeviceTable& table = deviceTable();
    uint8_t* message = f.peerBuffer;
    uint32_t size = kPeerBufferBytes;
    if (!serverReceive(message, size))
        return;
    uint32_t received = bytesReceived(size);
    char sourceName[kHostNameSize + 1];
    sourceNameOf(message, sourceName);
    // Every request received is owed exactly one reply, or the server
    // socket takes no further request.
    if (!wellFormed(message, received)) {
        logLine('r', "onZmqServerEvent malformed message of %u bytes from %s\n", size, sourceName);
        // What did arrive is kept; the frame marks that may not have are set.
        message[0] = 'B';
        message[1] = 'W';
        packetOf(message)[kOffsetSync] = kSync;
        replyToPeer(message, ClinkStatus::InvalidParameters);
        return;
    }
    int32_t requester = findByHostName(table, sourceName);
    uint8_t kind = envelopeKind(message);
    if (kind != KindHostRequest && kind != KindWebPeerRequest) {
        replyToPeer(message, ClinkStatus::InvalidParameters);
        return;
    }
    uint8_t* packet = packetOf(message);
    int32_t packetSize = packetLength(message);
    if (!localReady(table)) {
        logLine('i', "onZmqServerEvent local device not ready yet to handle requests for %s\n", sourceName);
        replyToPeer(message, ClinkStatus::Busy);
    } else if (requester == -1) {
        logLine('i', "onZmqServerEvent Name %s not in device table\n", sourceName);
        replyToPeer(message, ClinkStatus::Busy);
    } else {
        if (kind == KindWebPeerRequest)
            requester += 128;
        logLine('i', "onZmqServerEvent sourceId %d  MsgType %d  Name %s\n", requester, kind, sourceName);
        InboundRequestSlot& inbound = f.inbound;
        inbound.savedSequence = packet[kOffsetTag];
        packet[kOffsetTag] = 0;
        readdress(packet, static_cast<uint8_t>(requester), 1);
        writeToHost(packet, static_cast<uint32_t>(packetSize));
        inbound.pending = true;
        inbound.requesterId = static_cast<uint8_t>(requester);
        memcpy(inbound.requesterName, sourceName, sizeof inbound.requesterName);
        inbound.deadline = timeNow();
        timevalAdd(inbound.deadline, kInboundRequestDeadline);
    }
    if (f.verbose)
        traceEnvelope(message, "onZmqServerEvent");
}

void onZmqClientEvent()
{
    ForwarderState& f = forwarder();
    DeviceTable& table = deviceTable();
    uint8_t* message = f.peerBuffer;
    uint32_t size = kPeerBufferBytes;
    if (!clientReceive(f.pollItems[PollClient].socket, message, size)) {
        statusFromTarget(ClinkStatus::Failure);
        reconnect(table, f.remote.targetId);
        endRemoteRequest();
        return;
    }
    uint32_t received = bytesReceived(size);
    uint8_t kind = envelopeKind(message);
    if (!wellFormed(message, received)) {
        logLine('r', "onZmqClientEvent malformed reply of %u bytes\n", size);
        statusFromTarget(ClinkStatus::Failure);
    } else if (kind != KindHostRequest && kind != KindWebPeerRequest) {
        statusFromTarget(ClinkStatus::Failure);
    } else if (deadlineExpired(f.remote.deadline)) {
        // Too late for the host, which the main loop would tell the same.
        statusFromTarget(ClinkStatus::NoResponse);
    } else {
        uint8_t* packet = packetOf(message);
        char sourceName[kHostNameSize + 1];
        sourceNameOf(message, sourceName);
        int32_t source = findByHostName(table, sourceName);
        // A reply to an older request, or from another unit, is not the
        // answer the host waits for.
        if (packet[kOffsetTag] == f.remote.sequence && source == f.remote.targetId) {
            packet[kOffsetTag] = 0;
            readdress(packet, static_cast<uint8_t>(source), 1);
            writeToHost(packet, static_cast<uint32_t>(packetLength(message)));
        }
    }
    endRemoteRequest();
}

void checkRequestDeadlines()
{
    ForwarderState& f = forwarder();
    if (f.remote.pending && deadlineExpired(f.remote.deadline)) {
        logLine('r', "remote request timed out\n");
        f.remote.pending = false;
        // The request socket still owes a receive and cannot send again.
        reconnect(deviceTable(), f.remote.targetId);
        setClientItem(nullptr, -1);
        statusFromTarget(ClinkStatus::NoResponse);
    }
    if (f.inbound.pending && deadlineExpired(f.inbound.deadline)) {
        logLine('r', "Server inbound request timed out\n");
        f.inbound.pending = false;
        uint8_t* message = f.peerBuffer;
        initEnvelope(message, KindHostRequest);
        setSourceName(message, f.inbound.requesterName);
        uint8_t* packet = packetOf(message);
        packetInit(packet, kStatusPacketClass);
        packet[kOffsetDestination] = f.inbound.requesterId;
        packet[kOffsetTag] = f.inbound.savedSequence;
        replyToPeer(message, ClinkStatus::NoResponse);
    }
}

bool replyToPeer(uint8_t* message, ClinkStatus status)
{
    uint8_t* packet = packetOf(message);
    makeReply(packet, status);
    setPacketLength(message, finalize(packet));
    char requester[kHostNameSize + 1];
    sourceNameOf(message, requester);
    setDestinationName(message, requester);
    setSourceName(message, hostNameAt(deviceTable(), 0));
    if (forwarder().verbose)
        traceEnvelope(message, "TCP >> TCP");
    return sendOnServer(message, messageLength(message));
}

void notifyDeviceChange(int32_t index, const DeviceEntry& entry, bool online)
{
    ForwarderState& f = forwarder();
    // Every report of a peer row comes with its socket closed or about to be
    // (a removal, or a new socket opened for new values): the poll set must
    // not keep watching the old one. A pending request on it then ends at
    // its deadline.
    if (f.pollItems[PollClient].socket != nullptr && clientItemRow == index)
        setClientItem(nullptr, -1);

    uint8_t* packet = f.peerBuffer;
    if (online) {
        if (beginMethodCall(packet, host::kNetworkManager, host::kDeviceOnline, 5) &&
            appendStringField(packet, entry.name) &&
            appendNumberField(packet, static_cast<uint32_t>(index), TypeCode::Int) &&
            appendStringField(packet, entry.hostName) &&
            appendNumberField(packet, entry.ipAddress, TypeCode::Ulong) &&
            appendNumberField(packet, entry.macAddress, TypeCode::Ulonglong))
            writeToHost(packet, finalize(packet));
        if (addressReportRequest)
            addressReportRequest();
    } else if (index > 0) {
        logLine('i', "KEX REMOVE node %d %s\n", index, entry.name);
        if (beginMethodCall(packet, host::kNetworkManager, host::kDeviceOffline, 2) &&
            appendStringField(packet, entry.name) &&
            appendNumberField(packet, static_cast<uint32_t>(index), TypeCode::Int))
            writeToHost(packet, finalize(packet));
    }
    dumpDeviceTable();
}
