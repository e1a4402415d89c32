/*
 * Tests the Ethernet switch poller against faked register reads. Init probes one register on lan1
 * and keeps a socket open for later polls. Each cable-state poll reads the status register of lan1
 * (phy 0) and lan2 (phy 3) twice and trusts only the second reading of each. A change check builds
 * a host packet and logs a line only when the combined state flips. Register answers are queued
 * per interface and used in read order. The fixture resets the poller before and after every test,
 * and startSupported runs a successful init, then clears what it recorded.
 */
#include "netadmin/switch_poll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlink/clink_packet.h"
#include "netadmin_fakes.h"
#include "support/bytes.h"

namespace {

using Lines = std::vector<std::string>;
using fakes::RegisterAnswer;

// Expected packet, as hex text, for a connected cable; the test compares it byte for byte with the
// hex of what the poller writes.
constexpr const char* kCableConnected =
    "5A 00 00 00 38 12 05 0A 0F 4E 65 74 77 6F 72 6B 4D 61 6E 61 67 65 72 00 0A 1C 72 78 43 61 62 6C 65 43 6F 6E "
    "6E 65 63 74 43 68 61 6E 67 65 64 28 62 6F 6F 6C 29 00 01 01 0B 01 01 74 AC";
// The disconnected form of the same call; it differs from the connected one only in its last three
// bytes.
constexpr const char* kCableNotConnected =
    "5A 00 00 00 38 12 05 0A 0F 4E 65 74 77 6F 72 6B 4D 61 6E 61 67 65 72 00 0A 1C 72 78 43 61 62 6C 65 43 6F 6E "
    "6E 65 63 74 43 68 61 6E 67 65 64 28 62 6F 6F 6C 29 00 01 01 0B 01 00 76 AB";

constexpr RegisterAnswer kUp{true, 0x796D};   // link bit set, among the others
constexpr RegisterAnswer kDown{true, 0x7969}; // the same without it
// A register read that fails; used to show that a poll with a failed read leaves the remembered
// state alone.
constexpr RegisterAnswer kFails{false, 0};

class SwitchPoll : public testing::Test {
protected:
    fakes::Installed installed;
    void SetUp() override { switchPollReset(); }
    void TearDown() override
    {
        // Closing before the reset releases any socket a test left open; a second close is
        // harmless, as the first test checks.
        switchPollClose();
        switchPollReset();
    }
    // Each port's status register for one poll: two reads per port.
    void answer(RegisterAnswer lan1First, RegisterAnswer lan1Second, RegisterAnswer lan2First,
                RegisterAnswer lan2Second)
    {
        // Answers are used front first per interface, so the first push answers a port's first
        // read and the second its second.
        fakes::registerAnswers["lan1"].push_back(lan1First);
        fakes::registerAnswers["lan1"].push_back(lan1Second);
        fakes::registerAnswers["lan2"].push_back(lan2First);
        fakes::registerAnswers["lan2"].push_back(lan2Second);
    }
    void startSupported()
    {
        fakes::registerAnswers["lan1"].push_back(kDown);
        ASSERT_TRUE(switchPollInit());
        // Init's own probe read and log lines are dropped so each test sees only what its polls
        // did.
        fakes::registerReads.clear();
        fakes::logLines.clear();
    }
};

TEST_F(SwitchPoll, InitProbesLan1AndKeepsTheSocket)
{
    fakes::registerAnswers["lan1"].push_back(kDown);
    EXPECT_TRUE(switchPollInit());
    EXPECT_TRUE(switchPoller().supported);
    ASSERT_EQ(fakes::registerReads.size(), 1u);
    EXPECT_EQ(fakes::registerReads[0].interfaceName, "lan1");
    EXPECT_EQ(fakes::registerReads[0].phy, 0);
    EXPECT_EQ(fakes::registerReads[0].reg, 1);
    EXPECT_EQ(fakes::socketsOpen, 1);
    switchPollClose();
    // A second close must not disturb the count: it stays at zero.
    switchPollClose();
    EXPECT_EQ(fakes::socketsOpen, 0);
}

TEST_F(SwitchPoll, BoardWithoutTheSwitchIsNotSupported)
{
    // No answer is queued for lan1, so the probe read fails and init gives up without keeping a
    // socket.
    EXPECT_FALSE(switchPollInit()); // the probe read fails
    EXPECT_FALSE(switchPoller().supported);
    EXPECT_EQ(fakes::socketsOpen, 0);
    EXPECT_EQ(fakes::logLines, Lines{"rFailed to read switch register: Operation not supported\n"});
    bool connected = true;
    // After a failed init no register is read: the count stays at the single probe read.
    EXPECT_FALSE(switchPollCableState(connected)); // closed: nothing is asked
    EXPECT_EQ(fakes::registerReads.size(), 1u);

    fakes::logLines.clear();
    // A socket that cannot be created fails init before any probe, with its own log line.
    fakes::socketFails = true;
    EXPECT_FALSE(switchPollInit());
    EXPECT_EQ(fakes::logLines, Lines{"rFailed creating socket for polling Ethernet switch: Too many open files\n"});
}

TEST_F(SwitchPoll, ReadsEachPortTwiceAndKeepsTheSecond)
{
    startSupported();
    struct Case {
        const char* what;
        RegisterAnswer reads[4];
        bool connected;
    };
    const Case cases[] = {
        {"no link", {kDown, kDown, kDown, kDown}, false},
        {"lan1 only", {kDown, kUp, kDown, kDown}, true},
        {"lan2 only", {kDown, kDown, kUp, kUp}, true},
        {"both", {kUp, kUp, kUp, kUp}, true},
        {"links that dropped between the reads", {kUp, kDown, kUp, kDown}, false},
    };
    for (const Case& c : cases) {
        fakes::registerReads.clear();
        answer(c.reads[0], c.reads[1], c.reads[2], c.reads[3]);
        // Starting from the opposite value proves the call wrote the result. In the last case both
        // ports read up and then down, and only the second readings count, so the result is false.
        bool connected = !c.connected;
        EXPECT_TRUE(switchPollCableState(connected)) << c.what;
        EXPECT_EQ(connected, c.connected) << c.what;
        ASSERT_EQ(fakes::registerReads.size(), 4u) << c.what;
        const char* names[] = {"lan1", "lan1", "lan2", "lan2"};
        const uint16_t phys[] = {0, 0, 3, 3};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(fakes::registerReads[i].interfaceName, names[i]);
            EXPECT_EQ(fakes::registerReads[i].phy, phys[i]);
            EXPECT_EQ(fakes::registerReads[i].reg, 1);
        }
    }
}

TEST_F(SwitchPoll, OnlyChangesReachTheHost)
{
    startSupported();
    bool last = false;
    uint8_t packet[kPacketMaxSize] = {};
    struct Step {
        const char* what;
        RegisterAnswer reads[4];
        const char* sent; // nullptr: nothing
        const char* logged;
        bool last;
    };
    const Step steps[] = {
        {"start with no cable", {kDown, kDown, kDown, kDown}, nullptr, nullptr, false},
        {"plugged into lan2", {kDown, kDown, kDown, kUp}, kCableConnected, "iEthernet cable is connected\n", true},
        {"still plugged", {kDown, kDown, kUp, kUp}, nullptr, nullptr, true},
        {"a failing read keeps the state", {kDown, kDown, kFails, kDown}, nullptr,
         "rFailed to read switch register: Operation not supported\n", true},
        {"both lost", {kDown, kDown, kDown, kDown}, kCableNotConnected, "iEthernet cable is not connected\n", false},
        {"still lost", {kDown, kDown, kDown, kDown}, nullptr, nullptr, false},
        {"lost between the reads", {kUp, kDown, kDown, kDown}, nullptr, nullptr, false},
        {"back on lan1", {kUp, kUp, kDown, kDown}, kCableConnected, "iEthernet cable is connected\n", true},
    };
    for (const Step& s : steps) {
        // Answers a step left unread are dropped so they cannot shift the next step's reads; steps
        // share last, so each expectation follows from the step before it.
        fakes::registerAnswers.clear();
        fakes::logLines.clear();
        answer(s.reads[0], s.reads[1], s.reads[2], s.reads[3]);
        // n is the number of packet bytes written, 0 when nothing goes to the host. In "a failing
        // read keeps the state", lan2's first read fails: a line is logged and last stays true.
        uint32_t n = switchPollCheckChange(last, packet);
        EXPECT_EQ(hex(bytesOf(packet, n)), s.sent ? s.sent : "") << s.what;
        EXPECT_EQ(fakes::logLines, s.logged ? Lines{s.logged} : Lines{}) << s.what;
        EXPECT_EQ(last, s.last) << s.what;
    }
}

TEST_F(SwitchPoll, NotifyBuildsTheCallForEitherState)
{
    uint8_t packet[kPacketMaxSize] = {};
    // Notify needs no init: it builds the packet and logs the line for either state.
    EXPECT_EQ(hex(bytesOf(packet, switchPollNotifyCable(true, packet))), kCableConnected);
    EXPECT_EQ(hex(bytesOf(packet, switchPollNotifyCable(false, packet))), kCableNotConnected);
    EXPECT_EQ(fakes::logLines, (Lines{"iEthernet cable is connected\n", "iEthernet cable is not connected\n"}));
}

TEST_F(SwitchPoll, PortOutOfRangeIsRefused)
{
    startSupported();
    uint16_t value = 7;
    // Port index 2 is refused before any register read is made.
    EXPECT_FALSE(switchPollReadStatus(2, value));
    EXPECT_TRUE(fakes::registerReads.empty());
}

} // namespace
