/*
 * Tests the ZMQ peer transport. It holds one reply server socket and a table of request client
 * sockets indexed by row, each connected to a peer address on the configured port. RawSocket plays
 * the far end in its own ZMQ context, and CapturedLog records the transport's log lines, which the
 * tests compare exactly. Covered here are opening and binding the server, renewing sockets after a
 * failed send or an address change, deferred release of closed client memory, keepalive options
 * and their parsing, and multi-frame messages. A scripted bind replaces the real one to test
 * retries. A forked child checks that shutdown does not hang.
 */
#include "peer/zmq_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include "platform/io.h"
#include "support/captured_log.h"
#include "support/rooms.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A test's own ZMQ socket in its own context, bound to a free loopback port.
struct RawSocket {
    // A separate context means destroying a RawSocket never touches the transport's own context.
    void* context = zmq_ctx_new();
    void* socket = nullptr;
    uint16_t port = 0;

    explicit RawSocket(int type, const char* bindEndpoint = nullptr)
    {
        socket = zmq_socket(context, type);
        int linger = 0;
        // Zero linger keeps close and context destruction from waiting on unsent messages.
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        int timeout = 2000;
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        // With a "*" port ZMQ picks a free port; the last endpoint reports the real one, parsed
        // after the final colon. If binding fails or no endpoint is given, port stays 0.
        if (bindEndpoint && zmq_bind(socket, bindEndpoint) == 0) {
            char endpoint[64] = {};
            size_t size = sizeof endpoint;
            zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
            port = static_cast<uint16_t>(atoi(strrchr(endpoint, ':') + 1));
        }
    }
    ~RawSocket()
    {
        zmq_close(socket);
        // The socket is closed first because destroying a context waits until all of its sockets
        // are closed.
        zmq_ctx_destroy(context);
    }
    bool connectTo(uint16_t toPort)
    {
        std::string endpoint = "tcp://127.0.0.1:" + std::to_string(toPort);
        return zmq_connect(socket, endpoint.c_str()) == 0;
    }
    int send(const std::string& bytes) { return zmq_send(socket, bytes.data(), bytes.size(), 0); }
    std::string receive()
    {
        char buffer[1024];
        int n = zmq_recv(socket, buffer, sizeof buffer, 0);
        return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
    }
};

// Waits, bounded, until the socket has something to read.
bool readable(void* socket, int timeoutMs = 2000)
{
    // With a socket given, ZMQ ignores the descriptor field.
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, timeoutMs) == 1;
}

class ZmqTransport : public testing::Test {
protected:
    CapturedLog log;
    void SetUp() override
    {
        resetAllRooms();
        // "*" lets each test's server bind a free port; tests that open clients set the port
        // themselves.
        zmqSetPort("*");
    }
    void TearDown() override { resetAllRooms(); }
};

TEST_F(ZmqTransport, OpenServerLogsEachStep)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    EXPECT_EQ(CapturedLog::lines(), (std::vector<std::string>{"iZMQ context init - ok\n",
                                                               "iZMQ receiver socket creation - ok\n",
                                                               "iZMQ receiver socket bind - ok\n"}));
    EXPECT_NE(zmqBoundServerPort(), 0);
}

TEST_F(ZmqTransport, PortAlreadyTakenFailsTheBind)
{
    // The holder takes a free port first, so pointing the transport at that port makes its bind
    // fail with EADDRINUSE.
    RawSocket holder(ZMQ_REP, "tcp://*:*");
    ASSERT_NE(holder.port, 0);
    zmqSetPort(std::to_string(holder.port).c_str());
    EXPECT_EQ(zmqOpenServer(), nullptr);
    EXPECT_EQ(CapturedLog::lines().back(),
              std::string("rCan't bind the ZMQ server socket: ") + zmq_strerror(EADDRINUSE) + "\n");
}

TEST_F(ZmqTransport, ClientEndpointNamesTheOctetsFromTheMostSignificant)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    zmqSetPort(kZmqPortText);
    log.clear();
    // 0x7F010203 is written octet by octet from the top: 127.1.2.3.
    ASSERT_TRUE(zmqClientOpen(2, 0x7F010203));
    EXPECT_STREQ(zmqLastClientEndpoint(), "tcp://127.1.2.3:8800");
    EXPECT_TRUE(log.has("iConnecting to tcp://127.1.2.3:8800\n"));
}

TEST_F(ZmqTransport, ClientSocketWithoutContextIsNone)
{
    zmqSetPort(kZmqPortText);
    // No server was opened, so there is no context: the client open fails with the EFAULT line and
    // row 2 keeps no socket.
    EXPECT_FALSE(zmqClientOpen(2, 0x7F000005));
    EXPECT_EQ(CapturedLog::lines().back(),
              std::string("rCan't create the ZMQ client socket on tcp://127.0.0.5:8800: ") + zmq_strerror(EFAULT) +
                  "\n");
    EXPECT_EQ(zmqClientSocket(2), nullptr);
}

TEST_F(ZmqTransport, SendWithoutSocketFailsQuietly)
{
    const uint8_t bytes[] = {1, 2, 3};
    uint8_t buffer[8];
    uint32_t size = sizeof buffer;
    uint32_t frames = 0;
    // Rows −1 and kZmqClientRows are out of range, and row 2 is in range but never opened; none of
    // these calls logs anything.
    for (int32_t row : {-1, 2, kZmqClientRows}) {
        EXPECT_FALSE(zmqClientSend(row, bytes, 3)) << row;
        EXPECT_FALSE(zmqClientReceive(row, buffer, size, frames)) << row;
        zmqClientClose(row);
    }
    EXPECT_FALSE(zmqClientOpen(kZmqClientRows, 0x7F000001));
    EXPECT_TRUE(CapturedLog::lines().empty());
}

// The transport is the one holder of the peer sockets: by row, one at a
// time, each opening numbered so that a socket renewed in place is told
// apart; opened on first use, again when the row's address moves, and
// let go of on request.
TEST_F(ZmqTransport, EachRowHasOneSocketAtATimeTellingItsOpeningsApart)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    // A connect in ZMQ does not wait for a listener, so port 1 is enough to open client sockets.
    zmqSetPort("1"); // nobody listens there
    struct Step {
        const char* what;
        int action; // 0 open row 2 at address, 1 close row 2, 2 close every row
        uint32_t address;
        bool newOpening;
        int open; // client sockets open after the step
    } steps[] = {
        {"first use opens", 0, 0x7F000002, true, 1},
        {"the same address keeps it", 0, 0x7F000002, false, 1},
        {"a new address renews it", 0, 0x7F000009, true, 1},
        {"let go of", 1, 0, false, 0},
        {"closing again does nothing", 1, 0, false, 0},
        {"the next use opens a fresh one", 0, 0x7F000009, true, 1},
        {"every row let go of", 2, 0, false, 0},
    };
    // The opening number last seen on an open socket; after a close it is kept, so the reopen at
    // 0x7F000009 must still differ from the socket renewed at that same address.
    uint32_t opening = 0;
    for (const Step& s : steps) {
        if (s.action == 0)
            ASSERT_TRUE(zmqClientOpen(2, s.address)) << s.what;
        else if (s.action == 1)
            zmqClientClose(2);
        else
            zmqCloseClients();
        PollHandle handle = zmqClientPollHandle(2);
        EXPECT_EQ(zmqOpenClients(), s.open) << s.what;
        // The poll handle must always name the row's current socket, or none after a close.
        EXPECT_EQ(handle.socket, zmqClientSocket(2)) << s.what;
        if (s.open == 0) {
            EXPECT_EQ(handle.socket, nullptr) << s.what;
            continue;
        }
        EXPECT_EQ(handle.opening != opening, s.newOpening) << s.what;
        opening = handle.opening;
    }
    EXPECT_EQ(log.countStartingWith("rFailed to close"), 0u);
}

// Every socket carries TCP: each is made with keepalive, so a connection
// whose far end vanished without closing it is found and let go of.
// The memory of closed client sockets is given back on the second tick after
// the last closing, once; ticks without closings give nothing back.
TEST_F(ZmqTransport, ClosedClientSocketsGiveTheirMemoryBackTheSecondTickAfter)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    // The clients connect to the transport's own server, so they are real connections.
    zmqSetPort(std::to_string(zmqBoundServerPort()).c_str());
    for (int32_t row = 2; row < 5; ++row)
        ASSERT_TRUE(zmqClientOpen(row, kLoopback));
    EXPECT_FALSE(zmqTidy()) << "nothing closed yet";
    zmqClientClose(2);
    EXPECT_FALSE(zmqTidy()) << "the tick of the closing";
    zmqClientClose(3);
    // The second closing restarts the count, so this tick is again the first after a closing.
    EXPECT_FALSE(zmqTidy()) << "another closing puts it off";
    EXPECT_TRUE(zmqTidy());
    EXPECT_FALSE(zmqTidy()) << "once";
    // Row 3 is already empty, so this is no closing and nothing new is owed.
    zmqClientClose(3);
    EXPECT_FALSE(zmqTidy()) << "a row without a socket closes nothing";
    // Row 4 is still open, so this is a closing: false on the next tick, true on the one after.
    zmqCloseClients();
    EXPECT_FALSE(zmqTidy());
    EXPECT_TRUE(zmqTidy());
}

TEST_F(ZmqTransport, EverySocketIsMadeWithKeepalive)
{
    // Idle 7 s, interval 3 s, count 2, applied to both server and client sockets.
    zmqSetKeepalive(ZmqKeepalive{7, 3, 2});
    ASSERT_NE(zmqOpenServer(), nullptr);
    zmqSetPort("1");
    ASSERT_TRUE(zmqClientOpen(5, 0x7F000005));
    for (void* socket : {zmqServerSocket(), zmqClientSocket(5)}) {
        int value = 0;
        size_t size = sizeof value;
        ASSERT_EQ(zmq_getsockopt(socket, ZMQ_TCP_KEEPALIVE, &value, &size), 0);
        EXPECT_EQ(value, 1);
        zmq_getsockopt(socket, ZMQ_TCP_KEEPALIVE_IDLE, &value, &size);
        EXPECT_EQ(value, 7);
        zmq_getsockopt(socket, ZMQ_TCP_KEEPALIVE_INTVL, &value, &size);
        EXPECT_EQ(value, 3);
        zmq_getsockopt(socket, ZMQ_TCP_KEEPALIVE_CNT, &value, &size);
        EXPECT_EQ(value, 2);
        // Unacknowledged data is given up after the same 7 + 3 x 2 seconds.
        zmq_getsockopt(socket, ZMQ_TCP_MAXRT, &value, &size);
        // (7 + 3 × 2) s = 13 s = 13000 ms.
        EXPECT_EQ(value, 13000);
    }
}

// The longest setting overflows no int: the bound is capped instead.
TEST_F(ZmqTransport, LongestKeepaliveCapsTheRetransmissionBound)
{
    // 86400 + 86400 × 86400 s is about 7.47 × 10^12 ms, far above what an int holds, so INT32_MAX
    // is expected.
    zmqSetKeepalive(ZmqKeepalive{86400, 86400, 86400});
    ASSERT_NE(zmqOpenServer(), nullptr);
    int value = 0;
    size_t size = sizeof value;
    ASSERT_EQ(zmq_getsockopt(zmqServerSocket(), ZMQ_TCP_MAXRT, &value, &size), 0);
    EXPECT_EQ(value, INT32_MAX);
}

TEST(ZmqKeepaliveSetting, ParsesThreeWholeNumbersOfSecondsOrNothing)
{
    struct Case {
        const char* text;
        bool ok;
        ZmqKeepalive expected;
    } cases[] = {
        {"60,10,3", true, {60, 10, 3}},
        {"1,1,1", true, {1, 1, 1}},
        {"86400,86400,86400", true, {86400, 86400, 86400}},
        {"", false, {}},
        {"60,10", false, {}},
        {"60,10,3,", false, {}},
        {"60,10,3x", false, {}},
        {"0,10,3", false, {}},
        {"-1,10,3", false, {}},
        {"60, 10,3", false, {}},
        {"86401,10,3", false, {}},
        {"99999999999999999999,1,1", false, {}},
    };
    for (const Case& c : cases) {
        // The −5 sentinel shows that a rejected text leaves every field unwritten, even one that
        // parsed.
        ZmqKeepalive k{-5, -5, -5};
        EXPECT_EQ(zmqParseKeepalive(c.text, k), c.ok) << c.text;
        ZmqKeepalive want = c.ok ? c.expected : ZmqKeepalive{-5, -5, -5};
        EXPECT_EQ(k.idleSeconds, want.idleSeconds) << c.text;
        EXPECT_EQ(k.intervalSeconds, want.intervalSeconds) << c.text;
        EXPECT_EQ(k.count, want.count) << c.text;
    }
}

TEST_F(ZmqTransport, RequestAndReplyCrossBetweenClientAndPeerServer)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    // The peer binds a free loopback port, and row 2 connects there through the configured port.
    RawSocket peer(ZMQ_REP, "tcp://127.0.0.1:*");
    zmqSetPort(std::to_string(peer.port).c_str());
    ASSERT_TRUE(zmqClientOpen(2, kLoopback));
    void* client = zmqClientSocket(2);

    const uint8_t request[] = {'B', 'W', 3, 0, 5, 0};
    ASSERT_TRUE(zmqClientSend(2, request, sizeof request));
    // The bytes reach the peer unchanged.
    EXPECT_EQ(peer.receive(), std::string(reinterpret_cast<const char*>(request), sizeof request));
    // A request socket owes a receive before it may send again.
    EXPECT_FALSE(zmqClientSend(2, request, sizeof request));
    EXPECT_EQ(CapturedLog::lines().back(), std::string("rclient zmq_send failed: ") + zmq_strerror(EFSM) + "\n");

    ASSERT_EQ(peer.send("reply"), 5);
    // The test waits until the reply has arrived, so the receive does not depend on timing.
    ASSERT_TRUE(readable(client));
    uint8_t buffer[16];
    uint32_t size = sizeof buffer;
    uint32_t frames = 0;
    ASSERT_TRUE(zmqClientReceive(2, buffer, size, frames));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "reply");
    EXPECT_EQ(frames, 1u);
}

// Requests of two peers queue at the server socket; the loop's wait reports
// the second as soon as the first is answered, with nothing more said on the
// socket's descriptor, and a socket made anew in place of another is waited on
// through its own descriptor.
TEST_F(ZmqTransport, TheLoopsWaitServesQueuedRequestsWithoutSleeping)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    RawSocket first(ZMQ_REQ), second(ZMQ_REQ);
    ASSERT_TRUE(first.connectTo(zmqBoundServerPort()));
    ASSERT_TRUE(second.connectTo(zmqBoundServerPort()));
    ASSERT_EQ(first.send("one"), 3);
    ASSERT_EQ(second.send("two"), 3);
    // Polls the current server socket through the I/O seam and returns the ready count with the
    // milliseconds taken. Reading zmqServerSocket on each call means a renewed socket is polled
    // too.
    auto wait = [](long timeoutMs) {
        zmq_pollitem_t item{zmqServerSocket(), -1, ZMQ_POLLIN, 0};
        auto start = std::chrono::steady_clock::now();
        int n = ioSeam().zmqPoll(&item, 1, timeoutMs);
        auto took = std::chrono::steady_clock::now() - start;
        return std::make_pair(n, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    };
    std::vector<std::string> served;
    for (int request = 0; request < 2; ++request) {
        auto [ready, ms] = wait(3000);
        ASSERT_EQ(ready, 1) << "request " << request;
        // Well under the 3000 ms timeout shows the wait returned because a request was ready.
        EXPECT_LT(ms, 1500) << "request " << request;
        uint8_t buffer[16];
        uint32_t size = sizeof buffer, frames = 0, sender = 0;
        // A reply socket alternates receive and send; each request is echoed back to its sender.
        ASSERT_TRUE(zmqServerReceive(buffer, size, frames, sender));
        served.emplace_back(reinterpret_cast<char*>(buffer), size);
        ASSERT_TRUE(zmqServerSend(buffer, size));
    }
    // The order in which the two queued requests arrive is not fixed, so the served list is sorted
    // before comparing.
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(first.receive(), "one");
    EXPECT_EQ(second.receive(), "two");
    // Both requests are answered, so a short wait finds nothing.
    EXPECT_EQ(wait(20).first, 0);

    // A failed send renews the server socket; the next request reaches the new one.
    ASSERT_FALSE(zmqServerSend(reinterpret_cast<const uint8_t*>("x"), 1));
    // The failed send left a fresh server socket in place, not none.
    ASSERT_NE(zmqServerSocket(), nullptr);
    RawSocket third(ZMQ_REQ);
    ASSERT_TRUE(third.connectTo(zmqBoundServerPort()));
    ASSERT_EQ(third.send("three"), 5);
    EXPECT_EQ(wait(3000).first, 1);
}

TEST_F(ZmqTransport, LongerMessageReportsItsFullSizeAndFillsOnlyTheCapacity)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    RawSocket requester(ZMQ_REQ);
    ASSERT_TRUE(requester.connectTo(zmqBoundServerPort()));
    // 604 bytes against a 512-byte capacity.
    ASSERT_EQ(requester.send(std::string(600, 'x') + "tail"), 604);
    ASSERT_TRUE(readable(zmqServerSocket()));
    uint8_t buffer[513];
    // A guard byte past the capacity catches any write beyond it.
    buffer[512] = 0xEE;
    uint32_t size = 512;
    uint32_t frames = 0;
    uint32_t sender = 0;
    ASSERT_TRUE(zmqServerReceive(buffer, size, frames, sender));
    // The size reports the full message length even though only 512 bytes were copied.
    EXPECT_EQ(size, 604u);
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(sender, kLoopback) << "the address the request came from";
    EXPECT_EQ(buffer[511], 'x');
    EXPECT_EQ(buffer[512], 0xEE);
}

TEST_F(ZmqTransport, ReceiveWithNothingWaitingFailsWithItsLine)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    uint8_t buffer[16];
    uint32_t size = sizeof buffer;
    uint32_t frames = 0;
    uint32_t sender = 0;
    // Nothing is queued, so the receive fails at once with EAGAIN instead of blocking.
    EXPECT_FALSE(zmqServerReceive(buffer, size, frames, sender));
    EXPECT_EQ(CapturedLog::lines().back(), std::string("rserver zmq_recv failed: ") + zmq_strerror(EAGAIN) + "\n");
}

TEST_F(ZmqTransport, FailedServerSendBindsTheServerAgainAndServingGoesOn)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    uint16_t port = zmqBoundServerPort();
    // Setting the bound port explicitly makes the rebind after a failed send reuse it; with "*" it
    // could land elsewhere.
    zmqSetPort(std::to_string(port).c_str());
    log.clear();
    // No request was received, so the reply socket refuses to send.
    const uint8_t bytes[] = {1};
    // The failure is logged, then the socket is recreated and bound again, with one line for each
    // step.
    EXPECT_FALSE(zmqServerSend(bytes, 1));
    EXPECT_EQ(CapturedLog::lines(),
              (std::vector<std::string>{std::string("rserver zmq_send failed: ") + zmq_strerror(EFSM) + "\n",
                                        "iZMQ receiver socket creation - ok\n",
                                        "iZMQ receiver socket bind - ok\n"}));
    ASSERT_NE(zmqServerSocket(), nullptr);
    EXPECT_EQ(zmqBoundServerPort(), port);

    RawSocket requester(ZMQ_REQ);
    ASSERT_TRUE(requester.connectTo(port));
    ASSERT_EQ(requester.send("ping"), 4);
    ASSERT_TRUE(readable(zmqServerSocket()));
    uint8_t buffer[16];
    uint32_t size = sizeof buffer;
    uint32_t frames = 0;
    uint32_t sender = 0;
    ASSERT_TRUE(zmqServerReceive(buffer, size, frames, sender));
    ASSERT_TRUE(zmqServerSend(reinterpret_cast<const uint8_t*>("pong"), 4));
    EXPECT_EQ(requester.receive(), "pong");
}

TEST_F(ZmqTransport, AMessageOfSeveralFramesIsTakenWholeAndTheSocketGoesOn)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    RawSocket peer(ZMQ_REP, "tcp://127.0.0.1:*");
    zmqSetPort(std::to_string(peer.port).c_str());
    ASSERT_TRUE(zmqClientOpen(2, kLoopback));
    void* client = zmqClientSocket(2);
    RawSocket requester(ZMQ_REQ);
    ASSERT_TRUE(requester.connectTo(zmqBoundServerPort()));

    struct Case {
        const char* what;
        std::vector<std::string> frames;
    } cases[] = {
        {"one frame", {"first"}},
        {"two frames", {"first", "second"}},
        {"an empty frame behind", {"first", ""}},
        {"five frames", {"first", "2", "3", "4", std::string(700, '5')}},
    };
    // Every frame but the last is sent with ZMQ_SNDMORE, so all of them form one message.
    auto sendFrames = [](void* socket, const std::vector<std::string>& frames) {
        for (size_t i = 0; i < frames.size(); ++i)
            zmq_send(socket, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    };
    for (const Case& c : cases) {
        uint8_t buffer[16];
        uint32_t size = sizeof buffer;
        uint32_t frames = 0;
        uint32_t sender = 0;

        // A request on the server socket: taken whole, and the reply goes out.
        sendFrames(requester.socket, c.frames);
        ASSERT_TRUE(readable(zmqServerSocket())) << c.what;
        // Only the first frame fits the buffer's purpose here; frames reports how many the message
        // had.
        ASSERT_TRUE(zmqServerReceive(buffer, size, frames, sender)) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "first") << c.what;
        EXPECT_EQ(frames, c.frames.size()) << c.what;
        // The remaining frames were consumed, so nothing is left to read and the reply socket may
        // answer.
        EXPECT_FALSE(readable(zmqServerSocket(), 50)) << c.what << ": nothing is left to read";
        ASSERT_TRUE(zmqServerSend(reinterpret_cast<const uint8_t*>("answer"), 6)) << c.what;
        EXPECT_EQ(requester.receive(), "answer") << c.what;

        // A reply on a client socket: taken whole, and the next request goes out.
        const uint8_t request[] = {'B', 'W', 3};
        ASSERT_TRUE(zmqClientSend(2, request, sizeof request)) << c.what;
        // The peer takes the request first, since its reply socket must receive before it sends.
        peer.receive();
        sendFrames(peer.socket, c.frames);
        ASSERT_TRUE(readable(client)) << c.what;
        // The earlier receive overwrote size, so it is reset to the buffer's capacity.
        size = sizeof buffer;
        ASSERT_TRUE(zmqClientReceive(2, buffer, size, frames)) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "first") << c.what;
        EXPECT_EQ(frames, c.frames.size()) << c.what;
        EXPECT_FALSE(readable(client, 50)) << c.what << ": nothing is left to read";
    }
}

// The binds a test lets through or refuses, each with the error it chooses.
std::vector<int> bindErrors; // 0: the real bind
// Bind attempts made since the test last reset the count.
int bindCalls = 0;
// Stands in for the I/O seam's bind. It takes the next scripted error; a nonzero error sets errno
// and fails without binding, and an empty queue or 0 binds for real.
int scriptedBind(void* socket, const char* endpoint)
{
    ++bindCalls;
    int error = bindErrors.empty() ? 0 : bindErrors.front();
    if (!bindErrors.empty())
        bindErrors.erase(bindErrors.begin());
    if (error != 0) {
        errno = error;
        return -1;
    }
    // The daemon tries a second later, when the closed socket's port is
    // long released; the test's attempts come at once and wait for that.
    for (int waited = 0;; waited += 10) {
        int r = zmq_bind(socket, endpoint);
        // Only EADDRINUSE is retried, every 10 ms for about 2 s, to wait for the old socket's port
        // to be released.
        if (r == 0 || zmq_errno() != EADDRINUSE || waited >= 2000)
            return r;
        usleep(10 * 1000);
    }
}

TEST_F(ZmqTransport, AServerThatCannotBeBoundAgainIsRetriedWithOneLinePerFailure)
{
    ASSERT_NE(zmqOpenServer(), nullptr);
    uint16_t port = zmqBoundServerPort();
    PollHandle first = zmqServerPollHandle();
    // Every bind now goes through scriptedBind until the seam is restored at the end.
    ioSeam().zmqBind = scriptedBind;
    const uint8_t bytes[] = {1};
    const std::string refused = std::string("rCan't bind the ZMQ server socket: ") + zmq_strerror(EACCES) + "\n";
    const std::string noDevice = std::string("rCan't bind the ZMQ server socket: ") + zmq_strerror(ENODEV) + "\n";
    struct Step {
        const char* what;
        int error;                      // what the bind attempt meets; 0 binds
        std::vector<std::string> lines; // what is logged
        bool bound;
    } steps[] = {
        {"a retry of the same failure", EACCES, {}, false},
        {"and again", EACCES, {}, false},
        {"a failure of another kind", ENODEV, {noDevice}, false},
        {"the same again", ENODEV, {}, false},
        {"the bind works", 0, {"iZMQ receiver socket bind - ok\n"}, true},
        {"nothing to retry once bound", 0, {}, true},
    };

    // The rebind after the failed send meets EACCES: the send failure, the socket creation and the
    // refusal are each logged once.
    bindErrors = {EACCES};
    log.clear();
    EXPECT_FALSE(zmqServerSend(bytes, 1)); // nothing was received: the reply socket refuses
    EXPECT_EQ(CapturedLog::lines(),
              (std::vector<std::string>{std::string("rserver zmq_send failed: ") + zmq_strerror(EFSM) + "\n",
                                        "iZMQ receiver socket creation - ok\n", refused}));
    EXPECT_EQ(zmqServerSocket(), nullptr);
    EXPECT_EQ(zmqServerPollHandle().socket, nullptr) << "no socket to poll while unbound";
    for (const Step& s : steps) {
        // Each retry makes one attempt. A failure is logged only when its error differs from the
        // last one logged, and a successful bind logs its own line.
        bindErrors = {s.error};
        bindCalls = 0;
        log.clear();
        zmqRetryServer();
        EXPECT_EQ(CapturedLog::lines(), s.lines) << s.what;
        EXPECT_EQ(zmqServerSocket() != nullptr, s.bound) << s.what;
        if (s.bound) {
            // Once bound, a retry makes no bind call at all.
            EXPECT_EQ(bindCalls, s.lines.empty() ? 0 : 1) << s.what;
        } else {
            EXPECT_EQ(bindCalls, 1) << s.what << ": one attempt each time";
        }
    }
    // The rebound server is a new socket, so its poll handle differs from the one taken before the
    // loss.
    EXPECT_FALSE(ioSameHandle(zmqServerPollHandle(), first)) << "a new socket, a new handle";
    EXPECT_EQ(zmqBoundServerPort(), port);

    RawSocket requester(ZMQ_REQ);
    ASSERT_TRUE(requester.connectTo(port));
    ASSERT_EQ(requester.send("ping"), 4);
    ASSERT_TRUE(readable(zmqServerSocket()));
    uint8_t buffer[16];
    uint32_t size = sizeof buffer;
    uint32_t frames = 0;
    uint32_t sender = 0;
    ASSERT_TRUE(zmqServerReceive(buffer, size, frames, sender));
    ASSERT_TRUE(zmqServerSend(reinterpret_cast<const uint8_t*>("pong"), 4));
    EXPECT_EQ(requester.receive(), "pong");

    // Bound in between: the first failure of a new loss is told again.
    bindErrors = {EACCES};
    log.clear();
    EXPECT_FALSE(zmqServerSend(bytes, 1));
    EXPECT_EQ(CapturedLog::lines().back(), refused);
    ioSeamRestore();
}

// Runs body in a child process; false when it did not end by itself within
// timeoutMs (it is then killed) or ended with a non-zero status.
bool endsWithin(int timeoutMs, int (*body)())
{
    // The child runs body and leaves with its result through _exit, which skips the exit handlers
    // and static destructors it inherited. The parent checks every 10 ms without blocking.
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10 * 1000);
    }
    // On timeout the child is killed and reaped so no zombie is left.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
}

TEST_F(ZmqTransport, ShutdownIsPromptWithARequestQueuedForAnAbsentPeer)
{
    // The body runs in a child so that a shutdown that hangs is killed without stalling the test
    // run. Each nonzero result names the step that failed.
    auto body = []() -> int {
        if (zmqOpenServer() == nullptr)
            return 2;
        // A port where nobody listens: the request stays queued in the socket.
        RawSocket absent(ZMQ_REP, "tcp://127.0.0.1:*");
        uint16_t port = absent.port;
        // After the unbind nobody listens on the port, so sent requests stay queued in the client
        // sockets.
        zmq_unbind(absent.socket, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
        zmqSetPort(std::to_string(port).c_str());
        const uint8_t request[] = {'B', 'W', 3};
        if (!zmqClientOpen(2, kLoopback) || !zmqClientSend(2, request, sizeof request))
            return 3;
        // Still open, with the request queued: the shutdown closes it itself.
        if (!zmqClientOpen(3, kLoopback) || !zmqClientSend(3, request, sizeof request))
            return 4;
        zmqCloseServer();
        // Closing the server also closes every open client row.
        if (zmqOpenClients() != 0)
            return 5;
        return 0;
    };
    EXPECT_TRUE(endsWithin(3000, body));
}

} // namespace
