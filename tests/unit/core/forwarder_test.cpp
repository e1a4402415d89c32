#include "core/forwarder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/device_reports.h"
#include "core/host_line.h"
#include "core/peer_routing.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "hostlink/serial_port.h"
#include "netadmin/netadmin_fakes.h"
#include "netadmin/network_config.h"
#include "netadmin/switch_poll.h"
#include "peer/zmq_transport.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "support/bytes.h"
#include "support/fcgi_client.h"
#include "support/peer_socket.h"
#include "support/pty_pair.h"
#include "support/rooms.h"
#include "support/codec.h"
#include "netadmin/run_command.h"
#include "web/event_endpoint.h"
#include "web/takelist_endpoints.h"
#include "web/web_front.h"

namespace {

using namespace codec;

ssize_t lineFull(int, const void*, size_t)
{
    errno = EAGAIN;
    return -1;
}

// Start-up opens the FastCGI socket before the serial line: the tests give
// it a free loopback port instead of the daemon's fixed one.
std::string fastcgiPath;

class Forwarder : public testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { resetAllRooms(); }
    void fresh()
    {
        resetAllRooms();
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
            _exit(rc == 0 && hostLineVerbose() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            forwarder().serialPath = "/nonexistent/ttyS1";
            int rc = forwarderMain(1, without);
            _exit(rc == 0 && !hostLineVerbose() ? 0 : 1);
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
    serialUse(pty.slave);
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 18);
    packet[1] = 5; // the host addressed unit 5
    packet[3] = 9;
    packetAppendByte(packet, 1);
    EXPECT_EQ(hostLineReply(packet, ClinkStatus::InvalidParameters), 10);
    Bytes sent = pty.hostRead();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 8)), "5A 00 05 09 05 F0 02 00");
    EXPECT_TRUE(checkBytesHold(sent.data(), sent.size()));
    serialUse(-1);
}

TEST_F(Forwarder, TracePrintsTagAndBytesOnlyAsAsked)
{
    const uint8_t bytes[] = {0x5A, 0x00, 0x01};
    testing::internal::CaptureStdout();
    hostLineTracePacket(bytes, 3, "<< S");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<< S 5A 00 01\n");
}

// After a run, every room's reset puts it back as it was before start-up:
// what one test or fuzz run leaves (a queued frame, a socket, a row, a
// command waiting) never reaches the next. In a child process of its own:
// the FastCGI library's shutdown flag is process-wide.
int runThenResetEveryRoom()
{
    fakes::Installed system;
    PtyPair pty;
    forwarder().serialPath = pty.slavePath.c_str();
    zmqSetPort("*");
    if (!pty.ok() || !forwarderInit())
        return 10;
    forwarderPrepareRun();
    // Some of everything: rows, a peer socket, output waiting for the
    // line, a request to a peer, a program running and more queued,
    // a take-list handle, the settings the host sent.
    deviceTableOnHeartbeat(deviceTable(), "B", "bwkex-00000b", 0x7F000001, 0xB);
    zmqClientOpen(2, 0x7F000001);
    fakes::holdPrograms = true;
    pty.hostWrite(hostPacket(0, 0xE0, 0, {0, 6, 's', 't', 'u', 'd', 'i', 'o'}));
    pty.hostWrite(hostPacket(0, 0xE0, 0, {4, 0}));
    pty.hostWrite(hostPacket(2, 18, 0x10));
    for (int pass = 0; pass < 20; ++pass)
        forwarderRunPass();
    takeListState().takeListHandleCache = 7;
    eventRingPush(updateRing(), "Transport", "Play");
    uint8_t frame[kPacketMaxSize] = {};
    packetInit(frame, 18);
    uint32_t size = packetFinalize(frame);
    auto realWrite = ioSeam().write;
    ioSeam().write = lineFull;
    hostLineWrite(frame, size);
    ioSeam().write = realWrite;
    hostLineSetVerbose(true);
    forwarderCleanup();
    forwarderResetRooms();

    struct Room {
        const char* name;
        bool fresh;
    } rooms[] = {
        {"forwarder", forwarder().runFlag == 0 && forwarder().tickCounter == 0 &&
                          forwarder().serialPath == std::string(kSerialDevice)},
        {"serial line", serialDescriptor() == -1 && serialQueuedBytes() == 0 && serialQueuedFrames() == 0},
        {"host line", !hostLineVerbose()},
        {"ZeroMQ", zmqServerSocket() == nullptr && zmqOpenClients() == 0 && zmqClientSocket(2) == nullptr},
        {"device table", deviceTableCount(deviceTable()) == 0 && deviceTable().observer == nullptr &&
                             !deviceTableLocalReady(deviceTable())},
        {"peer routing", !peerRouting().remote.pending && peerRouting().remote.sequence == 0 &&
                             !peerRouting().inbound.pending},
        {"heartbeat", heartbeatSocketFd() == -1},
        {"web", webSocket() == -1 && !webBusy()},
        {"event ring", updateRing().count == 0 && eventRingNewest(updateRing()) == 0},
        {"take list", takeListState().takeListHandleCache == 0},
        {"commands", commandIdle() && commandRoom() == kCommandQueueSteps},
        {"network", !networkSettings().dhcpEnabled && networkSettings().hostName[0] == 0 &&
                        networkSettings().macHostName[0] == 0 &&
                        networkSettings().account.nextUserId == kAccountFirstUserId},
        {"switch", switchPoller().socket == -1 && !switchPoller().supported},
    };
    bool allFresh = true;
    for (const Room& room : rooms) {
        if (!room.fresh)
            fprintf(stderr, "%s is not fresh\n", room.name);
        allFresh = allFresh && room.fresh;
    }
    return allFresh ? 0 : 1;
}

TEST_F(Forwarder, AfterARunAndAResetEveryRoomReadsAsFresh)
{
    EXPECT_EXIT(_exit(runThenResetEveryRoom()), testing::ExitedWithCode(0), "");
}

// The password pair shows as its header, sub-command and value length only,
// wherever it is traced; every other packet, the user name's included, whole.
TEST_F(Forwarder, TraceHidesThePasswordPair)
{
    const std::string pair = std::string(32, 'W') + ":" + std::string(32, 'S');
    Bytes pairBody{8, 65};
    pairBody.insert(pairBody.end(), pair.begin(), pair.end());
    Bytes pairPacket = hostPacket(0, 224, 0, pairBody);
    Bytes namePacket = hostPacket(0, 224, 0, Bytes{7, 2, 'o', 'p'});
    Bytes otherClass = hostPacket(0, 18, 0, Bytes{8, 1, 'W'});
    std::string nameHex = hex(namePacket);
    std::string otherHex = hex(otherClass);

    struct Case {
        const char* what;
        Bytes packet;
        uint32_t length;
        std::string shown;
    };
    const Case cases[] = {
        {"the pair", pairPacket, static_cast<uint32_t>(pairPacket.size()),
         "<< S 5A 00 00 00 46 E0 08 41 password pair hidden\n"},
        {"the pair cut short", pairPacket, 9, "<< S 5A 00 00 00 46 E0 08 41 password pair hidden\n"},
        {"its header alone", pairPacket, 7, "<< S 5A 00 00 00 46 E0 08 password pair hidden\n"},
        {"the user name", namePacket, static_cast<uint32_t>(namePacket.size()), "<< S " + nameHex + "\n"},
        {"sub-command 8 of another class", otherClass, static_cast<uint32_t>(otherClass.size()),
         "<< S " + otherHex + "\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        hostLineTracePacket(c.packet.data(), c.length, "<< S");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.what;
    }

    // Behind an envelope, on its way to or from a peer, the same.
    Bytes message = peerMessage(3, "bwkex-00000b", "bwkex-00000a", pairPacket);
    message.resize(512, 0);
    testing::internal::CaptureStdout();
    hostLineTraceEnvelope(message.data(), "onSerialEvent >> TCP");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "onSerialEvent >> TCP kind 3 length 147 to bwkex-00000b from bwkex-00000a: "
              "5A 00 00 00 46 E0 08 41 password pair hidden\n");
}

// ---------------------------------------------------------------- one pass

// Time passes only when the loop waits (its poll, its pauses) or when a
// test moves it.
int64_t fakeMicroseconds = 0;
std::vector<unsigned> pauses; // microseconds, one entry per sleep
TimeValue fakeNow() { return TimeValue{fakeMicroseconds / 1000000, fakeMicroseconds % 1000000}; }
void fakeSleepSeconds(unsigned s)
{
    fakeMicroseconds += int64_t{s} * 1000000;
    pauses.push_back(s * 1000000u);
}
void fakeSleepMicroseconds(unsigned us)
{
    fakeMicroseconds += us;
    pauses.push_back(us);
}

// The loop's poll: what is ready now, at once; when nothing is, its whole
// wait passes. A failure can be planned for the next poll.
int pollFailure = 0;
int pollsMade = 0;
int scriptedPoll(zmq_pollitem_t* items, int count, long timeoutMs)
{
    ++pollsMade;
    if (pollFailure != 0) {
        errno = pollFailure;
        pollFailure = 0;
        return -1;
    }
    int ready = zmq_poll(items, count, 0);
    if (ready == 0)
        fakeMicroseconds += timeoutMs * 1000;
    return ready;
}

int bindsTried = 0;
int refusedBind(void*, const char*)
{
    ++bindsTried;
    errno = EACCES;
    return -1;
}

// The next read of the serial line takes this long.
int64_t slowReadMs = 0;
ssize_t slowRead(int fd, void* buffer, size_t count)
{
    fakeMicroseconds += slowReadMs * 1000;
    slowReadMs = 0;
    return ::read(fd, buffer, count);
}

// The web front end's way to the host, taking this long.
int64_t slowWriteMs = 0;
ssize_t slowHostWriter(uint8_t* message)
{
    fakeMicroseconds += slowWriteMs * 1000;
    return envelopePacketLength(message);
}

const std::string kLocalHost = "bwkex-00000a";
const std::string kHostB = "bwkex-00000b"; // row 2
const std::string kHostC = "bwkex-00000c"; // row 3
constexpr uint32_t kLoopback = 0x7F000001;

// The loop's passes with every room in place as start-up leaves it, but the
// system stood in for: interfaces without addresses, a pseudo-terminal for
// the serial line, the clock and the poll in the test's hands.
class LoopPass : public testing::Test {
protected:
    fakes::Installed system;
    PtyPair pty;

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        resetAllRooms();
        serialUse(pty.slave);
        fakeMicroseconds = int64_t{1000} * 1000000;
        pauses.clear();
        pollFailure = 0;
        pollsMade = 0;
        clockSeam().now = fakeNow;
        clockSeam().sleepSeconds = fakeSleepSeconds;
        clockSeam().sleepMicroseconds = fakeSleepMicroseconds;
        ioSeam().zmqPoll = scriptedPoll;
        forwarderPrepareRun();
    }
    void TearDown() override { resetAllRooms(); }

    // Passes until the fake clock has moved by ms.
    void passFor(int64_t ms)
    {
        int64_t until = fakeMicroseconds + ms * 1000;
        for (int guard = 0; guard < 1000 && fakeMicroseconds < until; ++guard)
            forwarderRunPass();
    }

    // What the host received, frame by frame.
    std::vector<Bytes> hostFrames(int timeoutMs = 200)
    {
        Bytes all = pty.hostRead(timeoutMs);
        std::vector<Bytes> frames;
        for (size_t at = 0; at + 5 <= all.size();) {
            size_t total = all[at + 4] + 5u;
            frames.emplace_back(all.begin() + static_cast<long>(at),
                                all.begin() + static_cast<long>(std::min(at + total, all.size())));
            at += total;
        }
        return frames;
    }
    // The replies among them (the tick's reports and the table's calls left out).
    std::vector<Bytes> hostReplies(int timeoutMs = 200)
    {
        std::vector<Bytes> replies;
        for (const Bytes& frame : hostFrames(timeoutMs))
            if (frame.size() > 5 && frame[5] == 0xF0)
                replies.push_back(frame);
        return replies;
    }
};

TEST_F(LoopPass, TicksComeEvery500MsAndAgingWithTheServerRetryEverySecond)
{
    // A peer row to age, and a server socket that cannot be bound again.
    zmqSetPort("*");
    ASSERT_NE(zmqOpenServer(), nullptr);
    deviceTableInit(deviceTable());
    deviceTableOnHeartbeat(deviceTable(), "B", kHostB.c_str(), kLoopback, 0xB);
    ioSeam().zmqBind = refusedBind;
    const uint8_t nothingReceived[] = {1};
    ASSERT_FALSE(zmqServerSend(nothingReceived, 1));
    bindsTried = 0;

    struct Step {
        int64_t untilMs; // since the loop began
        int ticks;       // address checks so far (eth0, then its alias: two sockets each)
        int aged;        // aging passes so far
        int binds;       // server binds tried so far
    } steps[] = {
        {450, 0, 0, 0}, {500, 1, 0, 0}, {950, 1, 0, 0}, {1000, 2, 1, 1}, {1500, 3, 1, 1}, {2000, 4, 2, 2},
    };
    int64_t start = fakeMicroseconds;
    for (const Step& s : steps) {
        passFor(s.untilMs - (fakeMicroseconds - start) / 1000);
        EXPECT_EQ(fakes::socketsOpened, 2 * s.ticks) << s.untilMs << " ms";
        EXPECT_EQ(deviceTable().rows[2].missedBeats, s.aged) << s.untilMs << " ms";
        EXPECT_EQ(bindsTried, s.binds) << s.untilMs << " ms";
    }
    EXPECT_EQ(pollsMade, 40) << "one 50-ms poll per pass";

    // A late tick moves every later one: the next comes 500 ms after it.
    fakeMicroseconds += 730 * 1000;
    forwarderRunPass();
    EXPECT_EQ(fakes::socketsOpened, 2 * 5);
    passFor(450);
    EXPECT_EQ(fakes::socketsOpened, 2 * 5);
    passFor(50);
    EXPECT_EQ(fakes::socketsOpened, 2 * 6);
}

TEST_F(LoopPass, AHandlerSlowerThanASecondIsReported)
{
    std::string printed;
    uint16_t port = fcgi::frontEndOnFreePort(printed);
    ASSERT_NE(port, 0) << printed;
    webSetHostWriter(slowHostWriter);
    ioSeam().read = slowRead;
    // The host's "nothing to do" network command, answered Ok.
    const Bytes command{0x5A, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x06, 0x00, 0x24, 0x95};

    struct Case {
        bool web; // else the serial line
        int64_t ms;
        const char* printed;
    } cases[] = {
        {false, 1000, ""},
        {false, 1001, "SERIAL TAKES 1001 ms\n"},
        {true, 1000, ""},
        {true, 1001, "CGI TAKES 1001 ms\n"},
    };
    for (const Case& c : cases) {
        fcgi::Client browser;
        if (c.web) {
            webReset();
            port = fcgi::frontEndOnFreePort(printed);
            ASSERT_NE(port, 0) << printed;
            webSetHostWriter(slowHostWriter);
            ASSERT_TRUE(browser.connectTo(port));
            ASSERT_TRUE(browser.send("/brambleworks/tmcode"));
            browser.listen();
            slowWriteMs = c.ms;
        } else {
            pty.hostWrite(command);
            slowReadMs = c.ms;
        }
        pollfd ready{c.web ? webSocket() : pty.slave, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 2000), 1);
        forwarder().nextTick = TimeValue{fakeNow().seconds + 100, 0}; // no tick in this pass
        testing::internal::CaptureStdout();
        forwarderRunPass();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.ms << (c.web ? " ms web" : " ms serial");
        hostFrames(50);
        if (c.web)
            webReset();
    }
}

TEST_F(LoopPass, WaitingOutputIsPolledForWritingAndGoesOutWhenTheLineTakesIt)
{
    ForwarderState& f = forwarder();
    forwarderRunPass();
    EXPECT_EQ(f.pollItems[PollSerialOut].events, 0) << "nothing waits: the line is not polled for writing";

    uint8_t first[kPacketMaxSize] = {}, second[kPacketMaxSize] = {};
    packetInit(first, 18);
    packetAppendByte(first, 1);
    uint32_t firstSize = packetFinalize(first);
    packetInit(second, 18);
    packetAppendByte(second, 2);
    uint32_t secondSize = packetFinalize(second);
    auto realWrite = ioSeam().write;
    ioSeam().write = lineFull;
    hostLineWrite(first, firstSize);
    hostLineWrite(second, secondSize);
    forwarderRunPass();
    EXPECT_EQ(f.pollItems[PollSerialOut].fd, pty.slave);
    EXPECT_EQ(f.pollItems[PollSerialOut].events, ZMQ_POLLOUT) << "output waits: the line is polled for writing";
    EXPECT_TRUE(pty.hostRead(50).empty()) << "the line took nothing";

    ioSeam().write = realWrite;
    forwarderRunPass();
    Bytes expected = bytesOf(first, firstSize);
    Bytes then = bytesOf(second, secondSize);
    expected.insert(expected.end(), then.begin(), then.end());
    EXPECT_EQ(hex(pty.hostRead()), hex(expected)) << "both frames, whole and in order";
    EXPECT_EQ(serialPollWriteDescriptor(), -1);
    forwarderRunPass();
    EXPECT_EQ(f.pollItems[PollSerialOut].events, 0);
}

// The unit (row 0) with peers B and C at rows 2 and 3, both answered by one
// test socket on the loopback.
class LoopPassWithPeers : public LoopPass {
protected:
    RawSocket peer{ZMQ_REP};

    void SetUp() override
    {
        LoopPass::SetUp();
        zmqSetPort("*");
        ASSERT_NE(zmqOpenServer(), nullptr);
        peer.bindAnyPort();
        zmqSetPort(std::to_string(peer.port).c_str());
        DeviceTable& t = deviceTable();
        deviceTableInit(t);
        deviceTableSetLocal(t, "A", kLocalHost.c_str(), kLoopback, 0xA, false);
        deviceTableOnHeartbeat(t, "B", kHostB.c_str(), kLoopback, 0xB);
        deviceTableOnHeartbeat(t, "C", kHostC.c_str(), kLoopback, 0xC);
        deviceTableSetObserver(t, deviceReportChange);
        // The ticks' reports are not what these tests look at: the first
        // tick is put off until a test wants one.
        forwarder().nextTick = TimeValue{fakeNow().seconds + 100, 0};
    }

    // The host sends a request to a peer, and a pass routes it.
    void hostAsks(uint8_t destination, uint8_t tag)
    {
        pty.hostWrite(hostPacket(destination, 18, tag));
        pollfd ready{pty.slave, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 2000), 1);
    }
    // The peer answers the request it got with an Ok reply from unit `from`.
    void peerAnswers(const std::string& from)
    {
        Bytes request = peer.receive();
        ASSERT_GT(request.size(), 75u);
        peer.send(peerMessage(3, kLocalHost, from, statusReply(0, request[72 + 3], 0)));
    }
};

TEST_F(LoopPassWithPeers, AReplyAndANewRequestInOnePassEachGoWhereTheyBelong)
{
    hostAsks(2, 0x10);
    forwarderRunPass();
    PeerRoutingState& routing = peerRouting();
    ASSERT_TRUE(routing.remote.pending);
    void* first = zmqClientSocket(routing.remote.targetId);
    peerAnswers(kHostB);
    ASSERT_TRUE(readable(first));

    // The host moves on to row 3 before the reply from row 2 is read: both
    // are ready in the same pass.
    hostAsks(3, 0x11);
    forwarderRunPass();
    EXPECT_TRUE(routing.remote.pending) << "the new request waits for its reply";
    EXPECT_EQ(routing.remote.targetId, 3);
    EXPECT_TRUE(hostReplies().empty()) << "the abandoned request gets no status, the new one none yet";

    peerAnswers(kHostC);
    ASSERT_TRUE(readable(zmqClientSocket(routing.remote.targetId)));
    forwarderRunPass();
    EXPECT_EQ(hostReplies(), std::vector<Bytes>{statusReply(3, 0, 0)}) << "row 3's answer, from row 3";
    EXPECT_FALSE(routing.remote.pending);
}

TEST_F(LoopPassWithPeers, ARowRemovedByTheTickEndsItsRequestAtTheDeadline)
{
    hostAsks(2, 0x20);
    forwarderRunPass();
    PeerRoutingState& routing = peerRouting();
    ASSERT_TRUE(routing.remote.pending);
    void* socket = zmqClientSocket(routing.remote.targetId);
    peerAnswers(kHostB);
    ASSERT_TRUE(readable(socket));
    hostFrames(50);

    // This pass's tick is the one that ages, and row 2 has missed its fifth beat.
    deviceTable().rows[2].missedBeats = kDeviceMaxMissedBeats;
    forwarder().tickCounter = 1;
    forwarder().nextTick = fakeNow();
    forwarderRunPass();
    std::vector<Bytes> frames = hostFrames();
    ASSERT_FALSE(frames.empty());
    for (const Bytes& frame : frames)
        EXPECT_NE(frame[5], 0xF0) << "no status to the host yet: " << hex(frame);
    EXPECT_EQ(deviceTableNameAt(deviceTable(), 2), std::string("")) << "row 2 removed";
    EXPECT_TRUE(routing.remote.pending);

    fakeMicroseconds = (routing.remote.deadline.seconds * 1000000 + routing.remote.deadline.microseconds);
    forwarder().nextTick = TimeValue{fakeNow().seconds + 100, 0};
    forwarderRunPass();
    EXPECT_EQ(hostReplies(), std::vector<Bytes>{statusReply(2, 0, 5)}) << "NoResponse at the deadline";
    EXPECT_EQ(zmqOpenClients(), 0) << "row 2's socket went with its unit, and none is opened to the freed row";
}

TEST_F(LoopPassWithPeers, AFailedPollIsToldAndPausesASecondAndTheReplyIsNotRead)
{
    hostAsks(2, 0x30);
    forwarderRunPass();
    PeerRoutingState& routing = peerRouting();
    ASSERT_TRUE(routing.remote.pending);
    void* socket = zmqClientSocket(routing.remote.targetId);
    peerAnswers(kHostB);
    ASSERT_TRUE(readable(socket));

    fakes::logLines.clear();
    pauses.clear();
    pollFailure = EINTR;
    forwarderRunPass();
    EXPECT_EQ(fakes::logLines,
              std::vector<std::string>{std::string("rzmq_poll Failed in run(): ") + zmq_strerror(EINTR) + "\n"});
    EXPECT_EQ(pauses, std::vector<unsigned>{1000000});
    EXPECT_TRUE(routing.remote.pending) << "the request ends by its deadline";
    EXPECT_EQ(peerRoutingReplyHandle().socket, nullptr);

    forwarderRunPass();
    EXPECT_TRUE(hostReplies().empty()) << "the reply, though there, is not read";
    EXPECT_TRUE(readable(socket, 0));
    fakeMicroseconds = (routing.remote.deadline.seconds * 1000000 + routing.remote.deadline.microseconds);
    forwarderRunPass();
    EXPECT_EQ(hostReplies(), std::vector<Bytes>{statusReply(2, 0, 5)});
    EXPECT_EQ(zmqClientSocket(2), nullptr) << "the socket that still held a reply is let go of";
    hostAsks(2, 0x31);
    forwarderRunPass();
    ASSERT_TRUE(routing.remote.pending);
    // libzmq may hand the new socket the old one's address, so the renewal
    // shows in what the row's socket holds, not in its pointer.
    EXPECT_FALSE(readable(zmqClientSocket(2), 0)) << "the next request goes on a fresh socket";
}

// ------------------------------------------------------- a year in a studio

// A host that starts again asks for a report and gets its mirror back:
// every unit of the table in row order (an unnamed one too), the cable
// state, then the addresses; the table is not dumped to the log again.
TEST_F(LoopPass, AHostThatAsksForAReportGetsTheWholePictureInOrder)
{
    DeviceTable& t = deviceTable();
    deviceTableInit(t);
    deviceTableSetObserver(t, deviceReportChange);
    deviceTableSetLocal(t, "A", kLocalHost.c_str(), 0, 0xA, false);
    deviceTableOnHeartbeat(t, "B", kHostB.c_str(), 0xC0A80102, 0xB);
    deviceTableOnHeartbeat(t, "", kHostC.c_str(), 0xC0A80103, 0xC);
    deviceTableOnHeartbeat(t, "D", "bwkex-00000d", 0xC0A80104, 0xD);
    deviceTableRemove(t, 3); // a hole is no unit
    deviceTableOnHeartbeat(t, "", kHostC.c_str(), 0xC0A80103, 0xC);
    ASSERT_EQ(deviceTableFindByHostName(t, kHostC.c_str()), 3);
    fakes::registerAnswers["lan1"].push_back({true, 0});
    ASSERT_TRUE(switchPollInit());
    forwarder().switchPollingAvailable = true;
    passFor(1000); // the first ticks report the addresses and find no cable
    hostFrames(100);

    fakes::registerAnswers["lan1"] = {{true, 0}, {true, 0}};
    fakes::registerAnswers["lan2"] = {{true, kSwitchLinkUp}, {true, kSwitchLinkUp}};
    pty.hostWrite(hostPacket(0, 0xE0, 0, {5, 0}));
    forwarder().nextTick = TimeValue{fakeNow().seconds + 100, 0};
    forwarderRunPass();
    EXPECT_EQ(hostFrames(), std::vector<Bytes>{hostFrame(0, 0, 0, {0xF0, 0x00})}) << "the command is answered at once";

    fakes::logLines.clear();
    forwarder().nextTick = fakeNow();
    forwarder().tickCounter = 0;
    forwarderRunPass();
    auto online = [](const char* name, int index, const std::string& host, uint32_t ip, uint64_t mac) {
        return hostCall("NetworkManager", "deviceOnline(QString,int,QString,ulong,quint64)",
                        {str(name), number(5, static_cast<uint32_t>(index), 4), str(host), number(8, ip, 4),
                         number(17, mac, 8)});
    };
    std::vector<Bytes> frames = hostFrames();
    std::vector<Bytes> expected = {
        online("A", 0, kLocalHost, 0, 0xA),
        online("B", 2, kHostB, 0xC0A80102, 0xB),
        online("", 3, kHostC, 0xC0A80103, 0xC),
        online("D", 4, "bwkex-00000d", 0xC0A80104, 0xD),
        hostCall("NetworkManager", "rxCableConnectChanged(bool)", {boolean(1)}),
        hostCall("Dezuro", "setNetConfig(QString,QString,QString,bool)",
                 {str(kNetworkNoAddress), str(kNetworkNoAddress), str(""), boolean(0)}),
    };
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(hex(frames[i]), hex(expected[i])) << "frame " << i;
    for (const std::string& line : fakes::logLines)
        EXPECT_NE(line.rfind("iDEVTBL", 0), 0u) << "no table dump: " << line;

    // The cable state told is the one kept: the next tick's poll sends nothing more.
    fakes::registerAnswers["lan1"] = {{true, 0}, {true, 0}};
    fakes::registerAnswers["lan2"] = {{true, kSwitchLinkUp}, {true, kSwitchLinkUp}};
    forwarder().nextTick = fakeNow();
    forwarderRunPass();
    EXPECT_TRUE(hostFrames(50).empty());
}

int fakeDescriptorsInUse = 0;
int usedDescriptors() { return fakeDescriptorsInUse; }
int sixtyFourDescriptors() { return 64; }

// Out of descriptors, a listener that cannot accept stays readable: libzmq's
// thread would spin on it. It stops while fewer than the reserve are left
// and listens again once twice that many are free, after a rest that grows
// while stops come back soon after (stopping ends its connections too, so
// without the rest a flood would have it stop and listen in turn).
TEST_F(LoopPass, ThePeersListenerRestsWhileDescriptorsRunShort)
{
    zmqSetPort("*");
    ASSERT_NE(zmqOpenServer(), nullptr);
    uint16_t port = zmqBoundServerPort();
    ioSeam().descriptorsInUse = usedDescriptors;
    ioSeam().descriptorLimit = sixtyFourDescriptors;
    struct Step {
        const char* what;
        int64_t afterMs; // since the step before
        int used;        // of 64
        bool listening;
    } steps[] = {
        {"plenty free", 0, 40, true},
        {"the reserve's edge", 500, 47, true},
        {"into the reserve: it stops", 500, 48, false},
        {"freed at once, but resting", 500, 32, false},
        {"the rest of 5 s over, not enough free", 4500, 33, false},
        {"enough free", 500, 32, true},
        {"short again within a minute: it stops", 1000, 50, false},
        {"its rest is 10 s", 9500, 20, false},
        {"and then over", 500, 20, true},
        {"calm for more than a minute, then short: 5 s again", 61000, 60, false},
        {"after those 5 s", 5000, 20, true},
    };
    for (const Step& s : steps) {
        fakeMicroseconds += s.afterMs * 1000;
        fakeDescriptorsInUse = s.used;
        forwarder().nextTick = fakeNow();
        forwarderRunPass();
        EXPECT_EQ(zmqListening(), s.listening) << s.what;
        // A peer's new connection is taken only while the server listens
        // (libzmq's thread takes the listener away a moment later).
        bool taken = !s.listening;
        for (int attempt = 0; attempt < 100 && taken != s.listening; ++attempt) {
            int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            taken = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(probe);
            if (taken != s.listening)
                usleep(10 * 1000);
        }
        EXPECT_EQ(taken, s.listening) << s.what;
    }
    std::vector<std::string> told;
    for (const std::string& line : fakes::logLines)
        if (line.find("peers' connections") != std::string::npos)
            told.push_back(line);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "rDescriptors running out (48 of 64 in use): peers' connections refused for 5 s\n",
                        "iDescriptors free again (32 of 64 in use): peers' connections taken again\n",
                        "rDescriptors running out (50 of 64 in use): peers' connections refused for 10 s\n",
                        "iDescriptors free again (20 of 64 in use): peers' connections taken again\n",
                        "rDescriptors running out (60 of 64 in use): peers' connections refused for 5 s\n",
                        "iDescriptors free again (20 of 64 in use): peers' connections taken again\n",
                    }));
}

// When the unit's own address changes, every connection to a peer came from
// the old one: each row's socket is let go of, and the next request to a
// peer opens a fresh one from the new address.
TEST_F(LoopPass, ANewAddressOfTheUnitLetsGoOfEveryPeerSocket)
{
    zmqSetPort("*");
    ASSERT_NE(zmqOpenServer(), nullptr);
    zmqSetPort("1");
    DeviceTable& t = deviceTable();
    deviceTableInit(t);
    deviceTableSetObserver(t, deviceReportChange);
    deviceTableSetLocal(t, "A", kLocalHost.c_str(), 0xC0A8010A, 0xA, false);
    for (int row : {2, 3}) {
        deviceTableOnHeartbeat(t, "P", ("bwkex-00000" + std::to_string(row)).c_str(), kLoopback, 0x10 + row);
        ASSERT_TRUE(zmqClientOpen(row, kLoopback));
    }
    struct Step {
        const char* what;
        const char* name;
        uint32_t ip;
        int open;
    } steps[] = {
        {"renamed, same address", "Renamed", 0xC0A8010A, 2},
        {"a new address", "Renamed", 0xC0A8010B, 0},
    };
    for (const Step& s : steps) {
        deviceTableSetLocal(t, s.name, kLocalHost.c_str(), s.ip, 0xA, false);
        EXPECT_EQ(zmqOpenClients(), s.open) << s.what;
    }
    // A peer's own change lets go of its row's socket only.
    ASSERT_TRUE(zmqClientOpen(2, kLoopback));
    ASSERT_TRUE(zmqClientOpen(3, kLoopback));
    deviceTableOnHeartbeat(t, "P", "bwkex-000002", 0x7F000002, 0x12);
    EXPECT_EQ(zmqClientSocket(2), nullptr);
    EXPECT_NE(zmqClientSocket(3), nullptr);
    hostFrames(50);
}

} // namespace
