/*
 * Tests how onSerialEvent handles packets that arrive on a pseudo-terminal standing in for the
 * host line, and what hostRoutingSendWebRequest puts on that line. Each test resets the shared
 * rooms, points the serial port at the pty's slave end, and replaces the clock seam's two sleep
 * functions with recorders, so pauses are captured instead of slept. route() writes one packet on
 * the host side, runs a single serial event and reads whatever comes back within 200 ms, so an
 * empty result means no answer was written. The cases cover ignored classes, failure answers,
 * replies that are dropped, the resynchronisation pause and the largest frame size.
 */
#include "core/host_routing.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/forwarder.h"
#include "core/host_line.h"
#include "core/peer_routing.h"
#include "discovery/device_table.h"
#include "hostlink/serial_port.h"
#include "platform/clock.h"
#include "support/bytes.h"
#include "support/pty_pair.h"
#include "support/rooms.h"
#include "support/codec.h"
#include "web/web_front.h"

namespace {

// Every requested sleep, in microseconds; recordSeconds converts so both seams compare in one
// unit, a 1 s sleep being stored as 1000000.
std::vector<unsigned> pauses;
void recordSeconds(unsigned s) { pauses.push_back(s * 1000000u); }
void recordMicroseconds(unsigned us) { pauses.push_back(us); }

// A packet as the host would send it.
Bytes fromHost(uint8_t destination, uint8_t packetClass, const Bytes& body)
{
    // The third argument fills byte 3, which the peer tests treat as the tag; host packets here
    // carry 0 there.
    return codec::hostPacket(destination, packetClass, 0, body);
}

class HostRouting : public testing::Test {
protected:
    PtyPair pty;

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        // Resetting in both SetUp and TearDown keeps routing state from one test out of the next.
        resetAllRooms();
        serialUse(pty.slave);
        pauses.clear();
        // From here on the code under test only records its pauses, so a test can check them
        // without waiting.
        clockSeam().sleepSeconds = recordSeconds;
        clockSeam().sleepMicroseconds = recordMicroseconds;
    }
    void TearDown() override { resetAllRooms(); }

    // Hands one packet to the routing, as the loop does when the line is readable.
    Bytes route(const Bytes& packet)
    {
        pty.hostWrite(packet);
        onSerialEvent();
        // The 200 ms read bounds the wait, so a packet that gets no answer costs at most that
        // long.
        return pty.hostRead(200);
    }
};

TEST_F(HostRouting, CommandsOfOtherClassesForTheForwarderAreIgnored)
{
    // Each of these classes addressed to destination 0 must give nothing back; the class is
    // streamed so a failing case names itself.
    for (uint8_t packetClass : {18, 19, 20, 240}) {
        EXPECT_TRUE(route(fromHost(0, packetClass, {5, 1, 2})).empty()) << int(packetClass);
    }
}

TEST_F(HostRouting, WebDataWithoutARequestIsAnsweredWithFailure)
{
    // Class 233 with no web request waiting gets a 10-byte answer. Only the first 8 bytes are
    // fixed; the last two are check bytes and are verified by checkBytesHold instead.
    Bytes answer = route(fromHost(0, 233, {2, 1, 'a', 0}));
    ASSERT_EQ(answer.size(), 10u);
    EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 8)), "5A 00 00 00 05 F0 07 00");
    EXPECT_TRUE(codec::checkBytesHold(answer.data(), answer.size()));
}

TEST_F(HostRouting, AnswerForTheWebIsStampedAndDroppedWhenNoRequestWaits)
{
    // A class 240 reply to destination 1 writes nothing to the host but leaves a message in the
    // routing buffer: 'B' first, kind EnvelopeHostRequest, and a length equal to the envelope plus
    // the whole packet.
    Bytes reply = fromHost(1, 240, {0, 0x0A, 0x02, 'x', 0});
    EXPECT_TRUE(route(reply).empty());
    const uint8_t* message = hostRoutingBuffer().bytes;
    EXPECT_EQ(message[0], 'B');
    EXPECT_EQ(envelopeKind(message), EnvelopeHostRequest);
    EXPECT_EQ(envelopeMessageLength(message), kEnvelopeSize + reply.size());
}

TEST_F(HostRouting, RequestForAnUnknownUnitIsRefusedAndAReplyDropped)
{
    // After init only rows 0 and 1 exist, so destinations 5, 128 and 200 have no row.
    deviceTableInit(deviceTable()); // rows 0 and 1 only
    struct Case {
        uint8_t destination;
        uint8_t packetClass;
        const char* answer; // first 8 bytes, or empty for none
    } cases[] = {
        {5, 18, "5A 00 05 07 05 F0 02 00"},
        {128, 18, "5A 00 80 07 05 F0 02 00"},
        {200, 18, "5A 00 C8 07 05 F0 02 00"},
        {5, 240, ""},
    };
    for (const Case& c : cases) {
        Bytes packet = fromHost(c.destination, c.packetClass, {1});
        // Byte 3 is set to 7 after encoding, and every expected refusal carries 07 in its fourth
        // byte, so the refusal echoes it.
        packet[3] = 7;
        Bytes answer = route(packet);
        // An empty expected string marks the reply case, which must produce no answer at all.
        if (*c.answer == 0) {
            EXPECT_TRUE(answer.empty()) << int(c.destination);
            continue;
        }
        ASSERT_EQ(answer.size(), 10u) << int(c.destination);
        EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 8)), c.answer);
        EXPECT_TRUE(codec::checkBytesHold(answer.data(), answer.size()));
    }
}

TEST_F(HostRouting, FailedReadPausesHalfASecond)
{
    // These bytes do not start with the 0x5A sync byte that packets begin with, so the read fails.
    pty.hostWrite({'Q', 0, 0, 0, 1, 2});
    onSerialEvent();
    // The order matters: the resynchronisation pause is recorded before the loop's own pause.
    EXPECT_EQ(pauses, (std::vector<unsigned>{500000, 500000})); // resynchronisation, then the loop's pause
}

TEST_F(HostRouting, OnlyWebRequestEnvelopesReachTheHost)
{
    // A zeroed buffer, so the only envelope fields set are the ones the test writes.
    MessageBuffer buffer{};
    uint8_t* packet = envelopePacket(buffer.bytes);
    packetInit(packet, 18);
    uint32_t size = packetFinalize(packet);
    envelopeInit(buffer.bytes, EnvelopeHostRequest);
    envelopeSetPacketLength(buffer.bytes, size);
    // With the kind EnvelopeHostRequest the call returns 0 and the host reads nothing within 100
    // ms; only EnvelopeWebRequest lets the same packet through.
    EXPECT_EQ(hostRoutingSendWebRequest(buffer.bytes), 0);
    EXPECT_TRUE(pty.hostRead(100).empty());

    envelopeInit(buffer.bytes, EnvelopeWebRequest);
    envelopeSetPacketLength(buffer.bytes, size);
    // On success the return value is the packet's byte count and the host receives exactly those
    // bytes.
    EXPECT_EQ(hostRoutingSendWebRequest(buffer.bytes), static_cast<ssize_t>(size));
    EXPECT_EQ(hex(pty.hostRead()), hex(bytesOf(packet, size)));
}

TEST_F(HostRouting, WebRequestsUpToTheLargestFrameGoOutWhole)
{
    struct Case {
        uint32_t bodyBytes;   // appended behind the header
        uint32_t claimed;     // the size the envelope gives; 0: the packet's own
        bool sent;
    } cases[] = {
        {3, 0, true},                                    // a small request
        {kPacketMaxSize - 8, 0, true},                   // exactly the largest frame, 260 bytes
        {kPacketMaxSize - 8, kPacketMaxSize + 1, false}, // one byte more than any frame
    };
    for (const Case& c : cases) {
        MessageBuffer buffer{};
        uint8_t* packet = envelopePacket(buffer.bytes);
        packetInit(packet, 18);
        for (uint32_t i = 0; i < c.bodyBytes; ++i)
            packetAppendByte(packet, static_cast<uint8_t>(i));
        uint32_t size = packetFinalize(packet);
        ASSERT_EQ(size, c.bodyBytes + 8) << "the length byte holds the whole packet";
        // The third case claims 261 bytes for a 260-byte packet, and the test expects it to be
        // refused whole, with nothing written.
        uint32_t claimed = c.claimed ? c.claimed : size;
        SCOPED_TRACE(claimed);
        envelopeInit(buffer.bytes, EnvelopeWebRequest);
        envelopeSetPacketLength(buffer.bytes, claimed);
        if (c.sent) {
            EXPECT_EQ(hostRoutingSendWebRequest(buffer.bytes), static_cast<ssize_t>(size));
            EXPECT_EQ(hex(pty.hostRead()), hex(bytesOf(packet, size)));
        } else {
            EXPECT_EQ(hostRoutingSendWebRequest(buffer.bytes), 0);
            EXPECT_TRUE(pty.hostRead(100).empty());
        }
    }
}

} // namespace
