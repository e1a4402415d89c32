// Peer messages: whatever another unit's forwarder sends, on the server
// socket as a request for the local host and on a client socket as the
// reply to a request of the local host, handled by the daemon's own
// onZmqServerEvent and onZmqClientEvent over real ZeroMQ on the loopback.
//
// Input: messages, each (selector, length low byte, length high byte,
// bytes); bit 15 of the length sends the message as two frames, split in
// the middle; of the rest, a length above 600 counts as 600, past the 512
// bytes the daemon receives.
//   selector bit 0   0: a request on the server socket;
//                    1: the reply to a request the local host sent to row 2
//   bit 1            the message length field is set to the size sent
//   bit 2            the source name is row 2's host name (bit 6: row 3's)
//   bit 3            the kind is 3 (bit 7: 5)
//   bit 4            request: the local host answers it;
//                    reply: the transaction tag is the request's
//   bit 5            request: the host's answer comes after the deadline;
//                    reply: it arrives after the deadline
// The fix-ups let a mutation keep the fields that open the deeper paths.
//
// What must hold: every request gets exactly one reply, a whole message;
// every reply leaves the request slot idle; every packet for the host is a
// whole frame; once a message is handled nothing of it is left to read, so
// no socket stays readable for the loop to spin on.

#include <cstring>
#include <string>
#include <zmq.h>

#include "core/device_reports.h"
#include "core/forwarder.h"
#include "core/host_routing.h"
#include "core/peer_routing.h"
#include "discovery/device_table.h"
#include "hostlink/clink_packet.h"
#include "peer/forward_envelope.h"
#include "peer/zmq_transport.h"
#include "support/fuzz_support.h"
#include "support/codec.h"

namespace {

using fuzz::Bytes;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr const char* kLocalHost = "bwkex-00000a";
constexpr const char* kPeerB = "bwkex-00000b"; // row 2
constexpr const char* kPeerC = "bwkex-00000c"; // row 3
constexpr size_t kLongestMessage = 600;
constexpr int kWaitMs = 5000;

enum Selector : uint8_t {
    AsReply = 1,
    FixLength = 2,
    FixSourceB = 4,
    FixKind3 = 8,
    HostAnswersOrTagFits = 16,
    AfterDeadline = 32,
    FixSourceC = 64,
    FixKind5 = 128,
};

fuzz::TestSocket requester; // another unit asking this one
fuzz::TestSocket peer;      // the unit of rows 2 and 3, answering this one

// One message as one frame, or split in two at its middle.
void sendOn(void* socket, const Bytes& message, bool twoFrames)
{
    size_t first = twoFrames ? message.size() / 2 : message.size();
    if (twoFrames && zmq_send(socket, message.data(), first, ZMQ_SNDMORE) != static_cast<int>(first))
        fuzz::fail("a test socket could not send: %s", zmq_strerror(zmq_errno()));
    size_t rest = message.size() - first;
    if (zmq_send(socket, message.data() + first, rest, 0) != static_cast<int>(rest))
        fuzz::fail("a test socket could not send: %s", zmq_strerror(zmq_errno()));
}

void fixUp(Bytes& message, uint8_t selector)
{
    if (message.size() < kEnvelopeSize)
        return;
    if (selector & FixLength)
        envelopeSetMessageLength(message.data(), static_cast<uint32_t>(message.size()));
    if (selector & FixSourceB)
        envelopeSetSource(message.data(), kPeerB);
    else if (selector & FixSourceC)
        envelopeSetSource(message.data(), kPeerC);
    if (selector & FixKind3)
        message[kEnvelopeOffsetKind] = EnvelopeHostRequest;
    else if (selector & FixKind5)
        message[kEnvelopeOffsetKind] = EnvelopeWebPeerRequest;
}

void checkAnswer(const Bytes& answer)
{
    if (answer.size() < kEnvelopeSize + 5 || envelopeMessageLength(answer.data()) != answer.size())
        fuzz::fail("a peer was answered with a message of %zu bytes that says %u", answer.size(),
                   answer.size() >= kEnvelopeSize ? envelopeMessageLength(answer.data()) : 0u);
}

void asRequest(Bytes message, uint8_t selector, bool twoFrames)
{
    fixUp(message, selector);
    sendOn(requester.socket, message, twoFrames);
    if (!fuzz::readable(zmqServerSocket(), kWaitMs))
        fuzz::fail("a request never reached the server socket");
    onZmqServerEvent();
    if (fuzz::readable(zmqServerSocket(), 0))
        fuzz::fail("the server socket is still readable after its request");
    PeerRoutingState& f = peerRouting();
    if (f.inbound.pending) {
        bool late = selector & AfterDeadline;
        if (late) {
            fuzz::advanceMs(1100);
            peerRoutingCheckDeadlines();
        }
        if ((selector & HostAnswersOrTagFits) || late) {
            Bytes answer = codec::hostFrame(f.inbound.requesterId, 0, 0, {240, 0, 10, 3, 'o', 'k', 0});
            fuzz::hostSends(answer);
            onSerialEvent();
        }
        fuzz::advanceMs(1100);
        peerRoutingCheckDeadlines();
    }
    if (f.inbound.pending)
        fuzz::fail("a peer's request is still pending after its deadline");
    Bytes answer;
    if (!requester.receive(answer, kWaitMs))
        fuzz::fail("a peer's request got no answer");
    checkAnswer(answer);
}

void asReply(Bytes message, uint8_t selector, bool twoFrames)
{
    // The local host asks the unit of row 2 first.
    Bytes request = codec::hostFrame(2, 0, 0x17, {18, 5, 10, 10, 'R', 'e', 'm', 'o', 't', 'e', 'A', 'p', 'i', 0});
    fuzz::hostSends(request);
    onSerialEvent();
    PeerRoutingState& f = peerRouting();
    if (!f.remote.pending)
        fuzz::fail("the host's request to row 2 was not sent");
    Bytes sent;
    if (!peer.receive(sent, kWaitMs))
        fuzz::fail("the host's request never reached the peer");
    fixUp(message, selector);
    if ((selector & HostAnswersOrTagFits) && message.size() > kEnvelopeSize + 3 && sent.size() > kEnvelopeSize + 3)
        message[kEnvelopeSize + 3] = sent[kEnvelopeSize + 3];
    sendOn(peer.socket, message, twoFrames);
    void* socket = peerRoutingReplyHandle().socket;
    if (!fuzz::readable(socket, kWaitMs))
        fuzz::fail("the peer's reply never reached the client socket");
    size_t before = fuzz::hostReceived().size();
    if (selector & AfterDeadline)
        fuzz::advanceMs(2000);
    onZmqClientEvent();
    if (f.remote.pending || peerRoutingReplyHandle().socket != nullptr)
        fuzz::fail("a reply left the request slot pending");
    if (zmqClientSocket(2) == socket && fuzz::readable(socket, 0))
        fuzz::fail("the client socket is still readable after its reply");
    if (fuzz::hostReceived().size() > before + 1)
        fuzz::fail("one reply gave the host %zu packets", fuzz::hostReceived().size() - before);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::joinRooms();
    uint16_t port = fuzz::openServerOnFreePort();
    requester.open(ZMQ_REQ);
    requester.connectTo(port);
    peer.open(ZMQ_REP);
    peer.bindLoopback();
    zmqSetPort(std::to_string(peer.port).c_str());

    DeviceTable& table = deviceTable();
    deviceTableInit(table);
    deviceTableSetObserver(table, deviceReportChange);
    deviceTableSetLocal(table, "A", kLocalHost, kLoopback, 0xA, false);
    deviceTableOnHeartbeat(table, "B", kPeerB, kLoopback, 0xB);
    deviceTableOnHeartbeat(table, "C", kPeerC, kLoopback, 0xC);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    peerRouting().remote.sequence = 0;
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t selector = data[at];
        size_t length = data[at + 1] | (size_t{data[at + 2]} & 0x7F) << 8;
        bool twoFrames = data[at + 2] & 0x80;
        if (length > kLongestMessage)
            length = kLongestMessage;
        at += 3;
        size_t available = size - at < length ? size - at : length;
        Bytes message(data + at, data + at + available);
        at += available;
        fuzz::clearHostReceived();
        if (selector & AsReply)
            asReply(message, selector, twoFrames);
        else
            asRequest(message, selector, twoFrames);
        fuzz::drainSerialLine();
    }
    fuzz::takeStdout();
    return 0;
}
