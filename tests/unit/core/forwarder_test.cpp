#include "core/forwarder.h"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.h"
#include "support/pty_pair.h"

namespace {

class Forwarder : public testing::Test {
protected:
    void SetUp() override { resetForwarder(); }
    void TearDown() override
    {
        forwarderCleanup();
        resetForwarder();
    }
};

TEST_F(Forwarder, VerboseFlagFollowsAnyArgument)
{
    forwarder().serialPath = "/nonexistent/ttyS1";
    char name[] = "forwarder";
    char empty[] = "";
    char* withArgument[] = {name, empty, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(forwarderMain(2, withArgument), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(forwarder().verbose, 1u);

    resetForwarder();
    forwarder().serialPath = "/nonexistent/ttyS1";
    char* without[] = {name, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(forwarderMain(1, without), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(forwarder().verbose, 0u);
}

TEST_F(Forwarder, FailedStartRunsTheWholeShutdownAndSendsNothing)
{
    forwarder().serialPath = "/nonexistent/ttyS1";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(forwarderInit());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Open /nonexistent/ttyS1 port error");
    forwarderCleanup();
    for (int i = 0; i < PollItemCount; ++i) {
        EXPECT_EQ(forwarder().pollItems[i].socket, nullptr) << i;
    }
    EXPECT_EQ(forwarder().pollItems[PollWeb].fd, -1);
    EXPECT_EQ(forwarder().pollItems[PollSerial].fd, -1);
}

TEST_F(Forwarder, ReplyToHostSendsTheStatusFromTheAddressedUnit)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    forwarder().pollItems[PollSerial].fd = pty.slave;
    uint8_t packet[kMaxPacketSize] = {};
    packetInit(packet, 18);
    packet[1] = 5; // the host addressed unit 5
    packet[3] = 9;
    appendByte(packet, 1);
    EXPECT_EQ(replyToHost(packet, ClinkStatus::InvalidParameters), 10);
    Bytes sent = pty.hostRead();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 8)), "5A 00 05 09 05 F0 02 00");
    EXPECT_TRUE(checkBytesHold(sent.data(), sent.size()));
    forwarder().pollItems[PollSerial].fd = -1;
}

TEST_F(Forwarder, TracePrintsTagAndBytesOnlyAsAsked)
{
    const uint8_t bytes[] = {0x5A, 0x00, 0x01};
    testing::internal::CaptureStdout();
    tracePacket(bytes, 3, "<< S");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<< S 5A 00 01\n");
}

} // namespace
