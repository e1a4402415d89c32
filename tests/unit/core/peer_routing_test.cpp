/*
 * Tests peer routing between the host line and ZMQ peers. A host packet handed to
 * peerRoutingFromHost goes out in an envelope on the target row's REQ client socket, and the
 * peer's reply comes back to the host through onZmqClientEvent. A peer request arriving at the
 * unit's server socket reaches the host through onZmqServerEvent, and the host's answer is sent
 * back to the requester. The fixture binds the unit's server, points client sockets at one test
 * REP socket, and fills the device table with the local unit and three loopback peers. State in
 * peerRouting(), peerCounters() and the device table carries across the cases of one test unless a
 * case resets it.
 */
#include "core/peer_routing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zmq.h>

#include "core/device_reports.h"
#include "core/forwarder.h"
#include "core/host_line.h"
#include "discovery/device_table.h"
#include "hostlink/serial_port.h"
#include "netadmin/network_config.h"
#include "peer/zmq_transport.h"
#include "support/bytes.h"
#include "support/peer_socket.h"
#include "support/captured_log.h"
#include "support/pty_pair.h"
#include "support/rooms.h"
#include "support/codec.h"

namespace {

using namespace codec;

constexpr uint32_t kLoopback = 0x7F000001;
const std::string kLocalHost = "bwkex-00000a";
const std::string kHostB = "bwkex-00000b"; // row 2
const std::string kHostC = "bwkex-00000c"; // row 3
const std::string kHostD = "bwkex-00000d"; // row 4

// The unit under test is row 0 (kLocalHost); peers B, C and D are rows 2, 3
// and 4, all served by one test REP socket on the loopback. A test REQ
// socket plays the peers' side towards the unit's server socket.
class PeerRouting : public testing::Test {
protected:
    // Captures log lines so tests can check the exact text of messages, including their one-letter
    // level prefix.
    CapturedLog log;
    PtyPair pty;
    RawSocket peer{ZMQ_REP};
    RawSocket requester{ZMQ_REQ};

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        resetAllRooms();
        serialUse(pty.slave);
        // The server must be opened while the port is "*", so it binds a free port. Only
        // afterwards is the port switched to the test peer's, which is where the client sockets
        // then connect.
        zmqSetPort("*");
        ASSERT_NE(zmqOpenServer(), nullptr);
        requester.connectTo(zmqBoundServerPort());
        peer.bindAnyPort();
        zmqSetPort(std::to_string(peer.port).c_str());

        // Row 1 is never filled, so peers land in rows 2 to 4 and the row count is 5.
        DeviceTable& t = deviceTable();
        deviceTableInit(t);
        deviceTableSetLocal(t, "A", kLocalHost.c_str(), kLoopback, 0xA, false);
        deviceTableOnHeartbeat(t, "B", kHostB.c_str(), kLoopback, 0xB);
        deviceTableOnHeartbeat(t, "C", kHostC.c_str(), kLoopback, 0xC);
        deviceTableOnHeartbeat(t, "D", kHostD.c_str(), kLoopback, 0xD);
        // Cleared so that lines logged during setup do not count towards any test's expectations.
        log.clear();
    }
    void TearDown() override { resetAllRooms(); }

    // What onSerialEvent leaves for step 5: the packet behind the envelope area.
    void fromHost(const Bytes& packet)
    {
        MessageBuffer buffer{};
        memcpy(buffer.bytes + kEnvelopeSize, packet.data(), packet.size());
        // The length passed covers the envelope area plus the packet; the envelope area itself
        // stays zeroed.
        peerRoutingFromHost(buffer.bytes, static_cast<uint32_t>(kEnvelopeSize + packet.size()));
    }
    Bytes hostReceived(int timeoutMs = 1000) { return pty.hostRead(timeoutMs); }
    // A 150 ms read counts as proof that nothing was sent to the host.
    bool hostGotNothing() { return pty.hostRead(150).empty(); }

    // A peer request into the unit's server socket, handled.
    void fromPeer(const Bytes& message)
    {
        requester.send(message);
        // Waiting until the server socket is readable ensures that onZmqServerEvent has a whole
        // message to take.
        ASSERT_TRUE(readable(zmqServerSocket()));
        onZmqServerEvent();
    }
    // The unit's request reaches the test peer, which answers with reply.
    Bytes peerAnswers(const Bytes& reply)
    {
        // A REP socket must receive before it may send, so the request is taken first. The
        // returned bytes are what the unit sent.
        Bytes request = peer.receive();
        peer.send(reply);
        return request;
    }
    // The row's socket was let go of, and the next use opens a fresh one that
    // may send although the old one still owed a receive.
    testing::AssertionResult renewed(int32_t row, int openBefore)
    {
        // The row's socket must be gone and the open count one lower. A REQ socket that still owed
        // a receive would refuse to send, so a successful probe shows that a new socket was
        // opened.
        if (zmqClientSocket(row) != nullptr || zmqOpenClients() != openBefore - 1)
            return testing::AssertionFailure() << zmqOpenClients() << " sockets open, " << openBefore << " before";
        const uint8_t probe[] = {'B', 'W', 3};
        if (!zmqClientOpen(row, kLoopback) || !zmqClientSend(row, probe, sizeof probe))
            return testing::AssertionFailure() << "row " << row << "'s socket cannot send";
        return testing::AssertionSuccess();
    }
    void awaitReply()
    {
        // The socket the loop polls for the outstanding reply; it must exist and have data before
        // onZmqClientEvent runs.
        void* socket = peerRoutingReplyHandle().socket;
        ASSERT_NE(socket, nullptr);
        ASSERT_TRUE(readable(socket));
    }
};

// The health page's counts, out then in, as one text to compare.
std::string counted()
{
    // Joins all nine counters in a fixed order, so one string comparison checks every count at
    // once and a mismatch shows them all.
    const PeerCounters& c = peerCounters();
    return "out sent " + std::to_string(c.outSent) + " answered " + std::to_string(c.outAnswered) + " timed out " +
           std::to_string(c.outTimedOut) + " failed " + std::to_string(c.outFailed) + " abandoned " +
           std::to_string(c.outAbandoned) + "; in received " + std::to_string(c.inReceived) + " answered " +
           std::to_string(c.inAnswered) + " timed out " + std::to_string(c.inTimedOut) + " refused " +
           std::to_string(c.inRefused);
}

TEST_F(PeerRouting, HostRequestTravelsWrappedAndItsReplyComesBackFromThePeersRow)
{
    // Destination 2 is peer B's row; class 18 makes this a request, so it is sent out and leaves
    // the remote slot pending.
    Bytes request = hostPacket(2, 18, 0x33);
    fromHost(request);
    PeerRoutingState& f = peerRouting();
    EXPECT_TRUE(f.remote.pending);
    EXPECT_EQ(f.remote.targetId, 2);
    EXPECT_EQ(peerRoutingReplyHandle().socket, zmqClientSocket(2));

    Bytes reply = hostPacket(0, 0xF0, 1, {0x00, 0x05, 0x04, 0x2A, 0, 0, 0});
    // Peer messages put the destination name before the source name, so B's reply is addressed to
    // the local unit and the unit's request to B.
    Bytes sent = peerAnswers(peerMessage(3, kLocalHost, kHostB, reply));
    Bytes expectedPacket = request;
    expectedPacket[3] = 1; // the first request carries tag 1; the check bytes are left as they were
    EXPECT_EQ(hex(sent), hex(peerMessage(3, kHostB, kLocalHost, expectedPacket)));

    awaitReply();
    onZmqClientEvent();
    Bytes atHost = hostReceived();
    Bytes expected = reply;
    expected[2] = 2; // from the peer's row
    expected[3] = 0;
    ASSERT_EQ(atHost.size(), expected.size());
    // Everything except the last two check bytes must match; checkBytesHold then confirms that the
    // check bytes were recomputed after bytes 2 and 3 changed.
    EXPECT_EQ(hex(Bytes(atHost.begin(), atHost.end() - 2)), hex(Bytes(expected.begin(), expected.end() - 2)));
    EXPECT_TRUE(checkBytesHold(atHost.data(), atHost.size()));
    EXPECT_FALSE(f.remote.pending);
    EXPECT_EQ(peerRoutingReplyHandle().socket, nullptr);
    // One request sent and answered; the inbound side is untouched.
    EXPECT_EQ(counted(), "out sent 1 answered 1 timed out 0 failed 0 abandoned 0; in received 0 answered 0 timed out 0 refused 0");
}

TEST_F(PeerRouting, TheTagFollowsTheSequenceModulo256)
{
    struct Case {
        uint8_t before;
        uint8_t tag;
    } cases[] = {{0, 1}, {41, 42}, {254, 255}, {255, 0}};
    for (const Case& c : cases) {
        peerRouting().remote.sequence = c.before;
        fromHost(hostPacket(3, 18, 0x77));
        Bytes sent = peerAnswers(peerMessage(3, kLocalHost, kHostC, statusReply(0, c.tag, 0)));
        ASSERT_GT(sent.size(), 75u);
        // Byte 3 of the packet, which sits behind the 72-byte envelope, holds the tag.
        EXPECT_EQ(sent[72 + 3], c.tag) << int(c.before);
        awaitReply();
        onZmqClientEvent();
        Bytes atHost = hostReceived();
        // The host sees a 10-byte status reply from row 3, with the tag byte cleared to 0.
        ASSERT_EQ(atHost.size(), 10u);
        EXPECT_EQ(atHost[2], 3);
        EXPECT_EQ(atHost[3], 0);
    }
}

TEST_F(PeerRouting, DestinationsWithoutAUsableRowAreRefused)
{
    struct Case {
        const char* what;
        uint8_t destination;
        uint8_t packetClass;
        int status; // -1: nothing comes back
        const char* line;
    } cases[] = {
        {"row beyond the count", 5, 18, 2, nullptr},
        {"128 names no row", 128, 18, 2, nullptr},
        {"129 names the web front end, which has no socket", 129, 18, 7, "rFailed to get device 1 socket\n"},
        {"reply for no row", 6, 0xF0, -1, nullptr},
        {"reply with no request outstanding", 2, 0xF0, -1, nullptr},
        {"reply through the other kind with none outstanding", 130, 0xF0, -1, nullptr},
    };
    for (const Case& c : cases) {
        log.clear();
        fromHost(hostPacket(c.destination, c.packetClass, 0x21));
        // Only request cases read an answer; reply cases must leave the line silent.
        Bytes atHost = c.status < 0 ? Bytes{} : hostReceived();
        if (c.status < 0) {
            EXPECT_TRUE(hostGotNothing()) << c.what;
        } else {
            // Refusals come back addressed from the requested destination and keep the request's
            // tag 0x21; only the status byte varies by case.
            EXPECT_EQ(hex(atHost), hex(statusReply(c.destination, 0x21, static_cast<uint8_t>(c.status)))) << c.what;
        }
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
        EXPECT_FALSE(peerRouting().remote.pending) << c.what;
    }
    // The three refused requests count as failed; the dropped replies count nowhere.
    EXPECT_EQ(counted(), "out sent 0 answered 0 timed out 0 failed 3 abandoned 0; in received 0 answered 0 timed out 0 refused 0");
}

TEST_F(PeerRouting, ANewRequestAbandonsThePendingOneOnARenewedSocket)
{
    fromHost(hostPacket(2, 18, 0x10));
    // Taken after the first request, so the later comparison shows the old socket was closed when
    // the new one opened.
    int open = zmqOpenClients();
    Bytes firstSent = peer.receive();
    fromHost(hostPacket(2, 18, 0x11));
    // The first request is dropped without a status.
    EXPECT_TRUE(hostGotNothing()) << "the abandoned request gets no status";
    EXPECT_NE(zmqClientSocket(2), nullptr);
    EXPECT_EQ(zmqOpenClients(), open) << "the old socket closed, a fresh one sent the new request";
    EXPECT_TRUE(peerRouting().remote.pending);
    EXPECT_EQ(peerRoutingReplyHandle().socket, zmqClientSocket(2));

    // The REP peer still owes a reply to the first request before it can receive the second. That
    // reply, tag 1, goes to the closed socket and never arrives.
    peer.send(peerMessage(3, kLocalHost, kHostB, statusReply(0, 1, 0))); // to the closed socket: lost
    Bytes secondSent = peerAnswers(peerMessage(3, kLocalHost, kHostB, statusReply(0, 2, 0)));
    EXPECT_EQ(firstSent[72 + 3], 1);
    EXPECT_EQ(secondSent[72 + 3], 2);
    awaitReply();
    onZmqClientEvent();
    // Only the answer carrying tag 2 reaches the host, as a reply from row 2.
    EXPECT_EQ(hex(hostReceived()), hex(statusReply(2, 0, 0)));
    // The replaced request is counted as abandoned, not as timed out or failed.
    EXPECT_EQ(counted(), "out sent 2 answered 1 timed out 0 failed 0 abandoned 1; in received 0 answered 0 timed out 0 refused 0");
}

TEST_F(PeerRouting, RemoteTimeoutAnswersTheHostAndRenewsTheSocket)
{
    fromHost(hostPacket(3, 18, 0x44));
    int open = zmqOpenClients();
    PeerRoutingState& f = peerRouting();
    peerRoutingCheckDeadlines();
    EXPECT_TRUE(f.remote.pending) << "1.9 s have not passed";
    // A deadline of one second after the clock's origin is long past, so the next check must
    // expire the request.
    f.remote.deadline = TimeValue{1, 0};
    peerRoutingCheckDeadlines();
    EXPECT_TRUE(log.has("rremote request timed out\n"));
    Bytes atHost = hostReceived();
    // An expired request gives the host status 5 from row 3, with the tag cleared to 0.
    EXPECT_EQ(hex(atHost), hex(statusReply(3, 0, 5)));
    EXPECT_EQ(atHost.size(), 10u);
    EXPECT_FALSE(f.remote.pending);
    EXPECT_EQ(peerRoutingReplyHandle().socket, nullptr);
    // After a timeout the row's socket is closed, because it still owes a receive and could not
    // send again.
    EXPECT_TRUE(renewed(3, open));
    EXPECT_EQ(counted(), "out sent 1 answered 0 timed out 1 failed 0 abandoned 0; in received 0 answered 0 timed out 0 refused 0");
}

TEST_F(PeerRouting, RepliesThatAreNotTheAwaitedAnswer)
{
    struct Case {
        const char* what;
        uint8_t kind;
        std::string source;
        uint8_t tag;
        bool late;
        int status; // what the host gets; -1 nothing
    } cases[] = {
        {"another tag", 3, kHostB, 9, false, -1},
        {"another unit", 3, kHostC, 1, false, -1},
        {"kind 4", 4, kHostB, 1, false, 7},
        {"kind 1", 1, kHostB, 1, false, 7},
        {"after the deadline", 3, kHostB, 1, true, 5},
        {"kind 5 is a reply kind too", 5, kHostB, 1, false, 0},
    };
    for (const Case& c : cases) {
        // Resetting the sequence makes every case's request carry tag 1, which the cases match or
        // deliberately miss.
        peerRouting().remote.sequence = 0;
        fromHost(hostPacket(2, 18, 0x55));
        void* socket = zmqClientSocket(2);
        peerAnswers(peerMessage(c.kind, kLocalHost, c.source, statusReply(0, c.tag, 0)));
        awaitReply();
        if (c.late)
            peerRouting().remote.deadline = TimeValue{1, 0};
        onZmqClientEvent();
        // A wrong tag or a wrong source is dropped silently, kinds 4 and 1 give status 7, a late
        // reply gives status 5, and kind 5 is accepted as status 0.
        if (c.status < 0) {
            EXPECT_TRUE(hostGotNothing()) << c.what;
        } else {
            EXPECT_EQ(hex(hostReceived()), hex(statusReply(2, 0, static_cast<uint8_t>(c.status)))) << c.what;
        }
        EXPECT_FALSE(peerRouting().remote.pending) << c.what;
        EXPECT_EQ(peerRoutingReplyHandle().socket, nullptr) << c.what;
        // Each of these replies was received, so the REQ socket is back in step and is kept.
        EXPECT_EQ(zmqClientSocket(2), socket) << c.what << ": a received reply keeps the socket";
        // With the slot now idle, a deadline check must find nothing to expire.
        peerRoutingCheckDeadlines();
        EXPECT_TRUE(hostGotNothing()) << c.what << ": the slot is idle, no time-out follows";
    }
}

// A message as it would arrive with its last bytes lost on the way.
Bytes cutShort(const Bytes& message, size_t lost)
{
    // Drops the last lost bytes, leaving the length fields unchanged.
    return Bytes(message.begin(), message.end() - static_cast<std::ptrdiff_t>(lost));
}

TEST_F(PeerRouting, MalformedRepliesGiveTheHostFailureWithoutReadingPastThem)
{
    Bytes overlong = peerMessage(3, kLocalHost, kHostB, statusReply(0, 1, 0));
    overlong[4] = 0x60; // claims 96 bytes, 82 arrive
    Bytes packetTooLong = peerMessage(3, kLocalHost, kHostB, statusReply(0, 1, 0));
    packetTooLong[72 + 4] = 0x20; // the packet claims 37 bytes inside a 10-byte space
    Bytes beyondCapacity = peerMessage(3, kLocalHost, kHostB, statusReply(0, 1, 0));
    beyondCapacity.resize(600, 0);
    // The envelope length is little-endian in bytes 4 and 5, so 600 is written as its low byte,
    // then its high byte.
    beyondCapacity[4] = 600 & 0xFF;
    beyondCapacity[5] = 600 >> 8;
    Bytes trailing = peerMessage(3, kLocalHost, kHostB, statusReply(0, 1, 0));
    trailing.insert(trailing.end(), 4, 0xEE);
    // The envelope length covers the four extra bytes, so only the packet's own length shows that
    // they are surplus.
    trailing[4] = static_cast<uint8_t>(trailing.size()); // the packet says 10 of the 14 bytes behind the envelope
    // A five-byte packet is too short to hold its two check bytes behind the header.
    Bytes noCheckBytes = peerMessage(3, kLocalHost, kHostB, Bytes{0x5A, 0, 0, 1, 0});
    Bytes noSync = peerMessage(3, kLocalHost, kHostB, statusReply(0, 1, 0));
    noSync[72] = 'I';
    // A class 240 packet with a six-byte body whose lengths all agree, so the cut variants below
    // fail only because their tail is missing.
    Bytes whole = peerMessage(3, kLocalHost, kHostB, hostPacket(0, 240, 0x01, Bytes{1, 2, 3, 4, 5, 6}));
    struct Case {
        const char* what;
        Bytes reply;
    } cases[] = {
        {"shorter than an envelope", Bytes{'B', 'W', 3}},
        {"envelope and a part of a header", Bytes(overlong.begin(), overlong.begin() + 76)},
        {"length beyond the bytes received", overlong},
        {"packet length beyond the message", packetTooLong},
        {"length beyond the buffer", beyondCapacity},
        {"bytes behind the packet", trailing},
        {"a packet too short for its check bytes", noCheckBytes},
        {"a packet without its sync byte", noSync},
        // Cut in transit: lengths and packet whole and agreeing, the tail missing.
        {"cut short by 1 byte", cutShort(whole, 1)},
        {"cut short by 2 bytes", cutShort(whole, 2)},
        {"cut short by 4 bytes", cutShort(whole, 4)},
    };
    for (const Case& c : cases) {
        // Reset so each case's request carries tag 1, the tag the malformed replies are built
        // around.
        peerRouting().remote.sequence = 0;
        fromHost(hostPacket(2, 18, 0x66));
        peerAnswers(c.reply);
        awaitReply();
        // Cleared only after the reply is readable, so the count below covers this one event.
        log.clear();
        onZmqClientEvent();
        // Every malformed reply gives the host status 7 from row 2 and logs exactly one line.
        EXPECT_EQ(hex(hostReceived()), hex(statusReply(2, 0, 7))) << c.what;
        EXPECT_EQ(log.countStartingWith("ronZmqClientEvent malformed reply"), 1u) << c.what;
        EXPECT_FALSE(peerRouting().remote.pending) << c.what;
    }
}

TEST_F(PeerRouting, FailedReceiveGivesTheHostFailureAndRenewsTheSocket)
{
    // Row 4 is peer D; the test peer never answers, so the client socket has nothing to read.
    fromHost(hostPacket(4, 18, 0x01));
    int open = zmqOpenClients();
    // Calling the handler with no data makes the receive fail with EAGAIN, which is logged as a
    // failed receive.
    onZmqClientEvent(); // nothing has come back yet
    EXPECT_TRUE(log.has(std::string("rserver zmq_recv failed: ") + zmq_strerror(EAGAIN) + "\n"));
    EXPECT_EQ(hex(hostReceived()), hex(statusReply(4, 0, 7)));
    EXPECT_TRUE(renewed(4, open));
    EXPECT_FALSE(peerRouting().remote.pending);
}

TEST_F(PeerRouting, PeerRequestReachesTheHostAndItsReplyGoesBack)
{
    struct Case {
        uint8_t kind;
        uint8_t sourceId;
        uint8_t replyKind;
    } cases[] = {{3, 4, 3}, {5, 132, 4}};
    for (const Case& c : cases) {
        log.clear();
        Bytes request = hostPacket(0, 18, 0x7E);
        fromPeer(peerMessage(c.kind, kLocalHost, kHostD, request));
        Bytes atHost = hostReceived();
        ASSERT_EQ(atHost.size(), request.size());
        // The host sees the packet from the requester's source id, with tag byte 3 cleared to 0;
        // the check bytes are then verified as recomputed.
        EXPECT_EQ(hex(Bytes(atHost.begin(), atHost.begin() + 4)), hex(Bytes{0x5A, 0x00, c.sourceId, 0x00}));
        EXPECT_EQ(hex(Bytes(atHost.begin() + 4, atHost.end() - 2)), hex(Bytes(request.begin() + 4, request.end() - 2)));
        EXPECT_TRUE(checkBytesHold(atHost.data(), atHost.size()));
        EXPECT_TRUE(log.has("ionZmqServerEvent sourceId " + std::to_string(c.sourceId) + "  MsgType " +
                            std::to_string(c.kind) + "  Name " + kHostD + "\n"));
        InboundRequestSlot& inbound = peerRouting().inbound;
        EXPECT_TRUE(inbound.pending);
        EXPECT_EQ(inbound.requesterId, c.sourceId);
        // The inbound slot keeps the requester's tag and name, so the host's answer can be sent
        // back under them.
        EXPECT_EQ(inbound.savedSequence, 0x7E);
        EXPECT_STREQ(inbound.requesterName, kHostD.c_str());

        // The host answers to the same source id it was shown, which is how the reply is matched
        // to the inbound slot.
        Bytes hostReply = hostPacket(c.sourceId, 0xF0, 0, {0x00, 0x0B, 0x01, 0x01});
        fromHost(hostReply);
        EXPECT_FALSE(inbound.pending);
        Bytes back = requester.receive();
        Bytes expectedPacket = hostReply;
        expectedPacket[3] = 0x7E; // the requester's own tag again; its forwarder checks the bytes anew
        EXPECT_EQ(hex(back), hex(peerMessage(c.replyKind, kHostD, kLocalHost, expectedPacket)));
    }
    // Both requests were received and answered; nothing went out.
    EXPECT_EQ(counted(), "out sent 0 answered 0 timed out 0 failed 0 abandoned 0; in received 2 answered 2 timed out 0 refused 0");
}

TEST_F(PeerRouting, RefusedPeerRequestsAreAnsweredAtOnce)
{
    struct Case {
        const char* what;
        uint8_t kind;
        std::string source;
        bool ready;
        uint8_t status;
        const char* line;
    } cases[] = {
        {"kind 4", 4, kHostD, true, 2, nullptr},
        {"kind 1", 1, kHostD, true, 2, nullptr},
        {"unknown unit", 3, "bwkex-unheard", true, 3, "ionZmqServerEvent Name bwkex-unheard not in device table\n"},
        {"local unit not ready", 3, kHostD, false, 3,
         "ionZmqServerEvent local device not ready yet to handle requests for bwkex-00000d\n"},
    };
    for (const Case& c : cases) {
        // Set per case; only the last case turns readiness off, and the table is reset at
        // teardown.
        deviceTable().localReady = c.ready;
        log.clear();
        Bytes request = hostPacket(0, 18, 0x31);
        fromPeer(peerMessage(c.kind, kLocalHost, c.source, request));
        Bytes back = requester.receive();
        // Refusals answer at once with the request's own kind and tag 0x31, addressed back to the
        // name given as source.
        EXPECT_EQ(hex(back), hex(peerMessage(c.kind, c.source, kLocalHost, statusReply(0, 0x31, c.status))))
            << c.what;
        // 82 bytes: the 72-byte envelope plus a 10-byte status packet.
        EXPECT_EQ(back.size(), 82u) << c.what;
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
        EXPECT_TRUE(hostGotNothing()) << c.what;
        EXPECT_FALSE(peerRouting().inbound.pending) << c.what;
    }
    // Every one of the four requests was received and refused; none reached the host.
    EXPECT_EQ(counted(), "out sent 0 answered 0 timed out 0 failed 0 abandoned 0; in received 4 answered 0 timed out 0 refused 4");
}

// A host name is heard by everyone on the LAN: a request is taken as the
// named unit's only when it comes from the address that unit beats from.
TEST_F(PeerRouting, RequestFromAnotherAddressThanTheNamedUnitsIsBusy)
{
    struct Case {
        const char* what;
        const char* from;    // the requester's own address
        uint32_t rowAddress; // where the named unit beats from
        bool taken;
        const char* line;
    } cases[] = {
        {"another loopback address", "127.0.0.2", kLoopback, false,
         "ronZmqServerEvent Name bwkex-00000d sent from 127.0.0.2, not from its unit's address\n"},
        {"the unit moved", "127.0.0.1", 0x0A000004, false,
         "ronZmqServerEvent Name bwkex-00000d sent from 127.0.0.1, not from its unit's address\n"},
        {"the unit's own address", "127.0.0.1", kLoopback, true,
         "ionZmqServerEvent sourceId 4  MsgType 3  Name bwkex-00000d\n"},
    };
    for (const Case& c : cases) {
        DeviceTable& t = deviceTable();
        // Re-registering D moves its row to the case's address before the request is sent.
        deviceTableOnHeartbeat(t, "D", kHostD.c_str(), c.rowAddress, 0xD);
        RawSocket other{ZMQ_REQ};
        // In ZMQ's endpoint syntax the part before ';' chooses the local source address, port 0
        // meaning any, so the server sees the request come from c.from.
        std::string endpoint = std::string("tcp://") + c.from + ":0;127.0.0.1:" + std::to_string(zmqBoundServerPort());
        ASSERT_EQ(zmq_connect(other.socket, endpoint.c_str()), 0) << c.what;
        log.clear();
        Bytes request = hostPacket(0, 18, 0x31);
        other.send(peerMessage(3, kLocalHost, kHostD, request));
        ASSERT_TRUE(readable(zmqServerSocket())) << c.what;
        onZmqServerEvent();
        EXPECT_TRUE(log.has(c.line)) << c.what;
        if (c.taken) {
            EXPECT_EQ(hostReceived().size(), request.size()) << c.what;
            Bytes hostReply = hostPacket(4, 0xF0, 0, {0x00});
            fromHost(hostReply);
            // The answer returns to the requester with its tag 0x31 restored.
            hostReply[3] = 0x31;
            EXPECT_EQ(hex(other.receive()), hex(peerMessage(3, kHostD, kLocalHost, hostReply))) << c.what;
            continue;
        }
        // A request from the wrong address is answered at once with status 3 and never reaches the
        // host.
        Bytes back = other.receive();
        EXPECT_EQ(hex(back), hex(peerMessage(3, kHostD, kLocalHost, statusReply(0, 0x31, 3)))) << c.what;
        EXPECT_TRUE(hostGotNothing()) << c.what;
        EXPECT_FALSE(peerRouting().inbound.pending) << c.what;
    }
}

TEST_F(PeerRouting, InboundTimeoutAnswersTheRequesterWithTheExact82Bytes)
{
    // Kind 5 from C is shown to the host as source 131, row 3 plus 128, and its reply must carry
    // that source.
    fromPeer(peerMessage(5, kLocalHost, kHostC, hostPacket(0, 18, 0x5C)));
    hostReceived();
    peerRoutingCheckDeadlines();
    EXPECT_TRUE(peerRouting().inbound.pending) << "1.0 s have not passed";
    // Forcing the inbound deadline into the past makes the next check expire it.
    peerRouting().inbound.deadline = TimeValue{1, 0};
    peerRoutingCheckDeadlines();
    EXPECT_TRUE(log.has("rServer inbound request timed out\n"));
    Bytes back = requester.receive();
    ASSERT_EQ(back.size(), 82u);
    // Bytes 0 and 1 match the 'B','W' start of the probe, byte 2 is kind 3, and bytes 4 and 5 hold
    // 0x52, which is 82, the message length.
    EXPECT_EQ(hex(Bytes(back.begin(), back.begin() + 6)), "42 57 03 00 52 00");
    // The destination name at byte 8 is the requester C, and the source name at byte 40 is the
    // local unit.
    EXPECT_EQ(nameIn(back, 8), kHostC);
    EXPECT_EQ(nameIn(back, 40), kLocalHost);
    EXPECT_EQ(hex(Bytes(back.begin() + 72, back.end())), hex(statusReply(131, 0x5C, 5)));

    // The host's answer, too late, goes nowhere.
    fromHost(hostPacket(131, 0xF0, 0, {0x00}));
    // With the inbound slot already answered by the timeout, the late host reply must leave the
    // requester with nothing to read.
    EXPECT_FALSE(readable(requester.socket, 200));
    EXPECT_EQ(counted(), "out sent 0 answered 0 timed out 0 failed 0 abandoned 0; in received 1 answered 0 timed out 1 refused 0");
}

TEST_F(PeerRouting, BothDeadlinesInOnePassRemoteFirst)
{
    // An inbound request from B fills the inbound slot, and the host request to row 3 then fills
    // the remote slot, so both are pending together.
    fromPeer(peerMessage(3, kLocalHost, kHostB, hostPacket(0, 18, 0x01)));
    hostReceived();
    fromHost(hostPacket(3, 18, 0x02));
    peerRouting().remote.deadline = TimeValue{1, 0};
    peerRouting().inbound.deadline = TimeValue{1, 0};
    log.clear();
    peerRoutingCheckDeadlines();
    std::vector<std::string> timeouts;
    for (const std::string& line : CapturedLog::lines())
        if (line.find("timed out") != std::string::npos)
            timeouts.push_back(line);
    // The expected order shows that a single check expires the remote slot before the inbound one.
    EXPECT_EQ(timeouts,
              (std::vector<std::string>{"rremote request timed out\n", "rServer inbound request timed out\n"}));
    EXPECT_EQ(hex(hostReceived()), hex(statusReply(3, 0, 5)));
    // Both sides still get their answers: the host gets status 5, and the requester gets the full
    // 82-byte timeout reply.
    EXPECT_EQ(requester.receive().size(), 82u);
}

// The fake clock the deadline table runs on, in microseconds.
int64_t fakeMicroseconds = 0;
// Splits the microsecond count into seconds and microseconds, so 101900000 gives {101, 900000}.
TimeValue fakeNow() { return TimeValue{fakeMicroseconds / 1000000, fakeMicroseconds % 1000000}; }

TEST_F(PeerRouting, ARequestIsAwaitedUntilItsDeadlineAndAnsweredNoResponseAtIt)
{
    // The deadlines as the hosts on either side count on them, written out
    // here rather than taken from the code under test.
    struct Case {
        const char* what;
        bool fromHost; // the host's request to a peer; else a peer's request to the host
        int64_t deadlineUs;
    } cases[] = {
        {"a peer's request to the host", false, 1000000},
        {"the host's request to a peer", true, 1900000},
    };
    // From here the routing reads time only from the fake clock, so deadlines are reached by
    // setting fakeMicroseconds.
    clockSeam().now = fakeNow;
    // Both deadlines carry into the next second from here.
    const int64_t start = int64_t{100} * 1000000 + 400000;
    for (const Case& c : cases) {
        // One microsecond early must still wait, and exactly at the deadline must expire, so a
        // deadline is reached when the clock equals it.
        for (int64_t early : {int64_t{1}, int64_t{0}}) {
            std::string what = std::string(c.what) + (early ? ", 1 us before its deadline" : ", at its deadline");
            fakeMicroseconds = start;
            Bytes sent;
            if (c.fromHost) {
                fromHost(hostPacket(3, 18, 0x44));
                sent = peer.receive();
                ASSERT_GT(sent.size(), kEnvelopeSize + 3) << what;
            } else {
                Bytes request = hostPacket(0, 18, 0x5C);
                fromPeer(peerMessage(3, kLocalHost, kHostD, request));
                ASSERT_EQ(hostReceived().size(), request.size()) << what;
            }
            // Time jumps straight from the start to one microsecond before the deadline, or to the
            // deadline itself, with nothing in between.
            fakeMicroseconds = start + c.deadlineUs - early;
            log.clear();
            peerRoutingCheckDeadlines();
            // The peer answers the host's request in either case; at the
            // deadline the answer is too late and goes nowhere.
            uint8_t tag = c.fromHost ? sent[kEnvelopeSize + 3] : 0;
            if (c.fromHost && early) {
                EXPECT_TRUE(hostGotNothing()) << what;
                peer.send(peerMessage(3, kLocalHost, kHostC, statusReply(0, tag, 0)));
                awaitReply();
                onZmqClientEvent();
                EXPECT_EQ(hex(hostReceived()), hex(statusReply(3, 0, 0))) << what << ": the peer's answer";
            } else if (c.fromHost) {
                EXPECT_TRUE(log.has("rremote request timed out\n")) << what;
                EXPECT_EQ(hex(hostReceived()), hex(statusReply(3, 0, 5))) << what << ": NoResponse";
                // The peer still answers so that the REP socket is back in step for the next case;
                // the reply reaches a slot that is no longer waiting.
                peer.send(peerMessage(3, kLocalHost, kHostC, statusReply(0, tag, 0)));
            } else if (early) {
                // One microsecond early, the requester must still be waiting with no reply.
                EXPECT_FALSE(readable(requester.socket, 150)) << what;
                Bytes answer = hostPacket(4, 0xF0, 0, {0x00, 0x01});
                fromHost(answer);
                answer[3] = 0x5C; // the requester's own tag again
                EXPECT_EQ(hex(requester.receive()), hex(peerMessage(3, kHostD, kLocalHost, answer)))
                    << what << ": the host's answer";
            } else {
                EXPECT_TRUE(log.has("rServer inbound request timed out\n")) << what;
                Bytes back = requester.receive();
                ASSERT_EQ(back.size(), 82u) << what;
                // The timeout reply is status 5 from source 4, keeping the requester's tag 0x5C.
                EXPECT_EQ(hex(Bytes(back.begin() + 72, back.end())), hex(statusReply(4, 0x5C, 5)))
                    << what << ": NoResponse";
            }
            // A second check right away must not answer the same request twice.
            peerRoutingCheckDeadlines();
            EXPECT_TRUE(hostGotNothing()) << what << ": answered once";
        }
    }
}

TEST_F(PeerRouting, MalformedPeerRequestsAreAnsweredAndServingGoesOn)
{
    // A well-formed request first leaves its names in the buffer; what the
    // short messages below lack must not be taken from there.
    fromPeer(peerMessage(4, kLocalHost, kHostB, hostPacket(0, 18, 0x01)));
    // That kind 4 request is refused at once; receiving its reply returns the REQ socket to
    // sending.
    requester.receive();

    Bytes valid = peerMessage(3, kLocalHost, kHostD, hostPacket(0, 18, 0x42));
    Bytes overlong = valid;
    // Claims one byte more than the message holds.
    overlong[4] = static_cast<uint8_t>(valid.size() + 1);
    Bytes packetTooLong = valid;
    packetTooLong[72 + 4] = 0x40;
    Bytes beyondCapacity = valid;
    beyondCapacity.resize(600, 0x33);
    beyondCapacity[4] = 600 & 0xFF;
    beyondCapacity[5] = 600 >> 8;
    Bytes lengthBelowHeader = valid;
    // 76 bytes reach only four bytes into the packet, which is less than its header.
    lengthBelowHeader[4] = 76;
    Bytes trailing = valid;
    trailing.insert(trailing.end(), 4, 0xEE);
    trailing[4] = static_cast<uint8_t>(trailing.size());
    Bytes noCheckBytes = peerMessage(3, kLocalHost, kHostD, Bytes{0x5A, 0, 0, 0x42, 0});
    Bytes noSync = valid;
    noSync[72] = 'I';
    struct Case {
        const char* what;
        Bytes request;
        std::string answeredName; // the reply's destination: the source name as received
        uint8_t tag;
    } cases[] = {
        {"ten bytes", Bytes(valid.begin(), valid.begin() + 10), "", 0},
        {"envelope and a part of a header", Bytes(valid.begin(), valid.begin() + 76), kHostD, 0x42},
        {"length beyond the bytes received", overlong, kHostD, 0x42},
        {"length beyond the buffer", beyondCapacity, kHostD, 0x42},
        {"length shorter than a packet header", lengthBelowHeader, kHostD, 0x42},
        {"packet length beyond the message", packetTooLong, kHostD, 0x42},
        {"bytes behind the packet", trailing, kHostD, 0x42},
        {"a packet too short for its check bytes", noCheckBytes, kHostD, 0x42},
        {"a packet without its sync byte", noSync, kHostD, 0x42},
        // Cut in transit: lengths and packet whole and agreeing, the tail missing.
        {"cut short by 1 byte", cutShort(valid, 1), kHostD, 0x42},
        {"cut short by 2 bytes", cutShort(valid, 2), kHostD, 0x42},
        {"cut short by 4 bytes", cutShort(valid, 4), kHostD, 0x42},
    };
    for (const Case& c : cases) {
        log.clear();
        fromPeer(c.request);
        Bytes back = requester.receive();
        ASSERT_EQ(back.size(), 82u) << c.what;
        EXPECT_EQ(hex(Bytes(back.begin() + 4, back.begin() + 6)), "52 00") << c.what;
        // The reply's destination field is compared byte for byte with the padded name, so stale
        // bytes beyond a short name would show up.
        EXPECT_EQ(hex(Bytes(back.begin() + 8, back.begin() + 40)), hex(nameField(c.answeredName))) << c.what;
        EXPECT_EQ(nameIn(back, 40), kLocalHost) << c.what;
        // Every malformed request is answered with status 2 and logs exactly one line.
        EXPECT_EQ(hex(Bytes(back.begin() + 72, back.end())), hex(statusReply(0, c.tag, 2))) << c.what;
        EXPECT_EQ(log.countStartingWith("ronZmqServerEvent malformed message"), 1u) << c.what;
        EXPECT_TRUE(hostGotNothing()) << c.what;
        EXPECT_FALSE(peerRouting().inbound.pending) << c.what;
    }
    fromPeer(valid);
    // The valid request reaches the host as its packet alone, with the 72-byte envelope removed.
    EXPECT_EQ(hostReceived().size(), valid.size() - 72) << "still serving";
}

// A message sent in several frames: the first holds the whole well-formed
// message, the rest follow it.
void sendInFrames(void* socket, const std::vector<Bytes>& frames)
{
    // ZMQ_SNDMORE on every frame but the last makes the frames arrive as one multi-part message.
    for (size_t i = 0; i < frames.size(); ++i)
        zmq_send(socket, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
}

TEST_F(PeerRouting, ARequestOfSeveralFramesIsMalformedAndAnsweredOnce)
{
    Bytes request = peerMessage(3, kLocalHost, kHostD, hostPacket(0, 18, 0x42));
    struct Case {
        const char* what;
        std::vector<Bytes> frames;
    } cases[] = {
        {"a second frame", {request, Bytes{0xEE}}},
        {"an empty frame behind", {request, Bytes{}}},
        {"the message split in two", {Bytes(request.begin(), request.begin() + 40), Bytes(request.begin() + 40,
                                                                                           request.end())}},
        {"the same message twice", {request, request}},
    };
    for (const Case& c : cases) {
        log.clear();
        sendInFrames(requester.socket, c.frames);
        ASSERT_TRUE(readable(zmqServerSocket())) << c.what;
        onZmqServerEvent();
        // The handler must take every frame, or the server socket stays readable and the next poll
        // would read a leftover frame as a new request.
        EXPECT_FALSE(readable(zmqServerSocket(), 100)) << c.what << ": no frame is left to take for a request";
        Bytes back = requester.receive();
        ASSERT_EQ(back.size(), 82u) << c.what;
        // The tag 0x42 can be echoed only when the first frame reaches byte 75. The split case's
        // 40-byte first frame does not, so its refusal carries tag 0.
        EXPECT_EQ(hex(Bytes(back.begin() + 72, back.end())), hex(statusReply(0, c.frames[0].size() > 75 ? 0x42 : 0, 2)))
            << c.what;
        EXPECT_EQ(log.countStartingWith("ronZmqServerEvent malformed message"), 1u) << c.what;
        EXPECT_TRUE(hostGotNothing()) << c.what;
        EXPECT_FALSE(peerRouting().inbound.pending) << c.what;
    }
    fromPeer(request);
    EXPECT_EQ(hostReceived().size(), request.size() - 72) << "still serving";
}

TEST_F(PeerRouting, AReplyOfSeveralFramesGivesTheHostFailureAndThePeerIsAskedAgain)
{
    Bytes reply = peerMessage(3, kLocalHost, kHostB, statusReply(0, 1, 0));
    struct Case {
        const char* what;
        std::vector<Bytes> frames;
    } cases[] = {
        {"a second frame", {reply, Bytes{0xEE}}},
        {"the reply split in two", {Bytes(reply.begin(), reply.begin() + 75), Bytes(reply.begin() + 75, reply.end())}},
        {"three frames", {reply, reply, reply}},
    };
    for (const Case& c : cases) {
        // Reset so the first request carries tag 1 and the follow-up request tag 2.
        peerRouting().remote.sequence = 0;
        fromHost(hostPacket(2, 18, 0x66));
        void* socket = zmqClientSocket(2);
        peer.receive();
        sendInFrames(peer.socket, c.frames);
        awaitReply();
        onZmqClientEvent();
        EXPECT_EQ(hex(hostReceived()), hex(statusReply(2, 0, 7))) << c.what;
        EXPECT_FALSE(peerRouting().remote.pending) << c.what;
        // The whole multi-part reply was read, so the REQ socket is back in step and needs no
        // replacement.
        EXPECT_EQ(zmqClientSocket(2), socket) << c.what << ": taken whole, the socket goes on";
        EXPECT_FALSE(readable(socket, 100)) << c.what << ": nothing left for the loop to spin on";

        // The next request to the same peer goes out and is answered.
        fromHost(hostPacket(2, 18, 0x67));
        ASSERT_TRUE(peerRouting().remote.pending) << c.what;
        // The follow-up request gets through with tag 2, showing that the peer's REP socket and
        // the unit's socket are back in step.
        Bytes sent = peerAnswers(peerMessage(3, kLocalHost, kHostB, statusReply(0, 2, 0)));
        ASSERT_GT(sent.size(), 75u) << c.what;
        awaitReply();
        onZmqClientEvent();
        EXPECT_EQ(hex(hostReceived()), hex(statusReply(2, 0, 0))) << c.what;
    }
}

TEST_F(PeerRouting, AFreedRowIsNoSuchUnit)
{
    // With the observer set, removing a row sends a report to the host; the read below drains it
    // so the cases start with a quiet line.
    deviceTable().observer = deviceReportChange;
    deviceTableRemove(deviceTable(), 2); // rows 3 and 4 stay: a hole below the count
    hostReceived();
    // The count still includes the freed row 2, because rows 3 and 4 remain above it.
    ASSERT_EQ(deviceTableCount(deviceTable()), 5);
    int open = zmqOpenClients();
    struct Case {
        const char* what;
        uint8_t destination;
        uint8_t packetClass;
        int status; // -1: nothing comes back
    } cases[] = {
        {"a request", 2, 18, 2},
        {"a request through the other kind", 130, 18, 2},
        {"a reply", 2, 0xF0, -1},
    };
    for (const Case& c : cases) {
        fromHost(hostPacket(c.destination, c.packetClass, 0x21));
        if (c.status < 0) {
            EXPECT_TRUE(hostGotNothing()) << c.what;
        } else {
            // Requests to the freed row, directly or as 130, are refused with status 2, keeping
            // their tag 0x21.
            EXPECT_EQ(hex(hostReceived()), hex(statusReply(c.destination, 0x21, static_cast<uint8_t>(c.status))))
                << c.what;
        }
        EXPECT_FALSE(peerRouting().remote.pending) << c.what;
        EXPECT_EQ(zmqOpenClients(), open) << c.what << ": no socket opened to the free row";
    }
    // The test peer never received anything, so no request went out to any row.
    EXPECT_FALSE(readable(peer.socket, 100)) << "nothing was sent anywhere";
}

TEST_F(PeerRouting, FailedServerSendLeavesTheRenewedSocketInThePollSet)
{
    // Nothing was received, so the reply socket refuses the reply.
    uint8_t* message = peerRouting().peerBuffer;
    envelopeInit(message, EnvelopeHostRequest);
    packetInit(envelopePacket(message), 1);
    // A REP socket cannot send before it has received, so the reply fails and the call returns
    // false.
    EXPECT_FALSE(peerRoutingReply(message, ClinkStatus::Busy));
    void* renewed = zmqServerSocket();
    ASSERT_NE(renewed, nullptr);
    // The renewed server socket must replace the old one in the forwarder's poll set; otherwise
    // the loop would keep polling a closed socket.
    EXPECT_EQ(forwarderPollHandle(PollServer).socket, renewed);
    // A peer that connects anew: the fixture's requester may not have seen
    // its connection to the old socket drop yet, and ZMQ would put the
    // request on that dead connection.
    RawSocket fresh{ZMQ_REQ};
    fresh.connectTo(zmqBoundServerPort());
    Bytes request = hostPacket(0, 18, 0x01);
    fresh.send(peerMessage(3, kLocalHost, kHostB, request));
    ASSERT_TRUE(readable(zmqServerSocket()));
    onZmqServerEvent();
    EXPECT_EQ(hostReceived().size(), request.size()) << "the renewed socket serves";
}

TEST_F(PeerRouting, AStaleClientSocketLeavesThePollSet)
{
    // With the observer set, the table changes below notify routing, which drops the row's pending
    // socket from the poll set.
    deviceTable().observer = deviceReportChange;
    struct Case {
        const char* what;
        void (*change)();
    } cases[] = {
        {"row removed", [] { deviceTableRemove(deviceTable(), 2); }},
        {"unit moved", [] { deviceTableOnHeartbeat(deviceTable(), "B", kHostB.c_str(), 0x7F000002, 0xB); }},
    };
    for (const Case& c : cases) {
        // Put B back at loopback first, since the previous case removed it or moved it.
        deviceTableOnHeartbeat(deviceTable(), "B", kHostB.c_str(), kLoopback, 0xB);
        fromHost(hostPacket(2, 18, 0x01));
        ASSERT_NE(peerRoutingReplyHandle().socket, nullptr) << c.what;
        c.change();
        EXPECT_EQ(peerRoutingReplyHandle().socket, nullptr) << c.what;
        // Drains the device report the change sent to the host, so the next read sees only the
        // timeout status.
        hostReceived();
        peerRouting().remote.deadline = TimeValue{1, 0};
        peerRoutingCheckDeadlines();
        // Even after its socket is dropped, the pending request still times out and gives the host
        // status 5.
        EXPECT_EQ(hex(hostReceived()), hex(statusReply(2, 0, 5))) << c.what;
        // The peer takes the request and sends a dummy reply, keeping the REP socket in step for
        // the next case.
        peer.receive();
        peer.send(Bytes{0});
    }
}

TEST_F(PeerRouting, DeviceChangesReachTheHostAndTheLog)
{
    // Fills row 5 and then frees row 3, so the table dump below shows a blank row in the middle.
    deviceTableOnHeartbeat(deviceTable(), "E", "bwkex-00000e", 0xC0A80107, 0x0011220A0B0Eull); // row 5
    deviceTableRemove(deviceTable(), 3);
    log.clear();
    // Bringing a row online sends the host a deviceOnline call carrying the row's name, index,
    // host name, address and last heartbeat argument.
    deviceReportChange(5, deviceTable().rows[5], true);
    EXPECT_EQ(hex(hostReceived()),
              hex(hostCall("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)",
                           {str("E"), number(5, 5, 4), str("bwkex-00000e"), number(8, 0xC0A80107, 4),
                            number(17, 0x0011220A0B0Eull, 8)})));
    // Coming online also asks the next tick to report the addresses; the flag is cleared so the
    // offline check below starts from false.
    EXPECT_TRUE(networkSettings().reportRequested) << "the next tick reports the addresses";
    networkSettings().reportRequested = false;
    // The dump lists each row up to the count, including the blank freed row 3, and skips row 1.
    EXPECT_EQ(CapturedLog::lines(), (std::vector<std::string>{
                                        "iDEVTBL 00 - A                       \n",
                                        "iDEVTBL 02 - B                       \n",
                                        "iDEVTBL 03 -                         \n",
                                        "iDEVTBL 04 - D                       \n",
                                        "iDEVTBL 05 - E                       \n",
                                    }));

    log.clear();
    // Going offline sends deviceOffline with the name and row, and leaves reportRequested unset.
    deviceReportChange(4, deviceTable().rows[4], false);
    EXPECT_EQ(hex(hostReceived()),
              hex(hostCall("NetworkManager", "deviceOffline(QString,int)", {str("D"), number(5, 4, 4)})));
    EXPECT_FALSE(networkSettings().reportRequested);
    EXPECT_EQ(CapturedLog::lines().front(), "iKEX REMOVE node 4 D\n");

    // Row 0 is the local unit, and reporting it offline sends nothing to the host.
    deviceReportChange(0, deviceTable().rows[0], false);
    EXPECT_TRUE(hostGotNothing());
}

} // namespace
