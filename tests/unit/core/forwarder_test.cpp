#include "core/forwarder.h"
#include "core/host_line.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "support/bytes.h"
#include "support/fcgi_client.h"
#include "support/pty_pair.h"
#include "web/web_front.h"

namespace {

// Start-up opens the FastCGI socket before the serial line: the tests give
// it a free loopback port instead of the daemon's fixed one.
std::string fastcgiPath;

class Forwarder : public testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override
    {
        webReset();
        resetForwarder();
    }
    void fresh()
    {
        webReset();
        resetForwarder();
        fastcgiPath = "127.0.0.1:" + std::to_string(fcgi::freePort());
        forwarder().fastcgiPath = fastcgiPath.c_str();
    }
};

// Start-up and shutdown run in a child process: the FastCGI library's
// shutdown flag is process-wide and would end every later request of this
// test program.
TEST_F(Forwarder, VerboseFlagFollowsAnyArgument)
{
    char name[] = "forwarder";
    char empty[] = "";
    char* withArgument[] = {name, empty, nullptr};
    char* without[] = {name, nullptr};
    EXPECT_EXIT(
        {
            forwarder().serialPath = "/nonexistent/ttyS1";
            int rc = forwarderMain(2, withArgument);
            _exit(rc == 0 && traceVerbose() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            forwarder().serialPath = "/nonexistent/ttyS1";
            int rc = forwarderMain(1, without);
            _exit(rc == 0 && !traceVerbose() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Forwarder, FailedStartRunsTheWholeShutdownAndSendsNothing)
{
    EXPECT_EXIT(
        {
            forwarder().serialPath = "/nonexistent/ttyS1";
            if (forwarderInit())
                _exit(1);
            if (webSocket() <= 0) // the web front end had started
                _exit(2);
            forwarderCleanup();
            if (webSocket() != -1)
                _exit(3);
            for (int i = 0; i < PollItemCount; ++i) {
                if (forwarder().pollItems[i].socket != nullptr)
                    _exit(4);
            }
            if (forwarder().pollItems[PollWeb].fd != -1 || forwarder().pollItems[PollSerial].fd != -1)
                _exit(5);
            _exit(0);
        },
        testing::ExitedWithCode(0), "^Open /nonexistent/ttyS1 port error$");
}

TEST_F(Forwarder, TakenFastcgiPortFailsTheStartCleanly)
{
    uint16_t port = fcgi::freePort();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    fastcgiPath = "127.0.0.1:" + std::to_string(port);
    forwarder().fastcgiPath = fastcgiPath.c_str();
    // The library would end the process on a taken port; the start fails instead
    // and shutdown runs.
    EXPECT_EXIT(
        {
            bool started = forwarderInit();
            forwarderCleanup();
            _exit(started ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    close(holder);
}

TEST_F(Forwarder, ReplyToHostSendsTheStatusFromTheAddressedUnit)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    hostLineUse(pty.slave);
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
    hostLineUse(-1);
}

TEST_F(Forwarder, TracePrintsTagAndBytesOnlyAsAsked)
{
    const uint8_t bytes[] = {0x5A, 0x00, 0x01};
    testing::internal::CaptureStdout();
    tracePacket(bytes, 3, "<< S");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<< S 5A 00 01\n");
}

} // namespace
