// Faults on the daemon's two stream inputs, injected where the daemon meets
// the operating system, while its own code runs: on the serial line through
// the io seam wrapped around a real pseudo-terminal (short reads,
// interrupted calls, a line reset, a packet split at every byte, a line
// that goes silent mid-packet, writes that are cut, refused or fail), and on the FastCGI socket
// from the web server's side (a request in pieces, a web server that falls
// silent or goes away mid-request). After each fault the daemon must be
// back: the next packet is routed, the next request served.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/forwarder.h"
#include "core/host_line.h"
#include "core/peer_routing.h"
#include "core/host_routing.h"
#include "hostlink/serial_port.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "support/bytes.h"
#include "support/captured_log.h"
#include "support/fcgi_client.h"
#include "support/pty_pair.h"
#include "support/rooms.h"
#include "support/codec.h"
#include "web/page.h"
#include "web/web_front.h"

namespace {

// The host's "nothing to do" command (network-info sub-command 6) and the
// unit's Ok reply to it: the smallest exchange that shows a packet routed.
const Bytes kCommand{0x5A, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x06, 0x00, 0x24, 0x95};
const Bytes kOkReply{0x5A, 0x00, 0x00, 0x00, 0x04, 0xF0, 0x00, 0x4A, 0x66};

// ---- time that passes only when the daemon waits

int64_t fakeMicroseconds = 0;
TimeValue fakeNow() { return TimeValue{fakeMicroseconds / 1000000, fakeMicroseconds % 1000000}; }
void fakeSleepSeconds(unsigned s) { fakeMicroseconds += int64_t{s} * 1000000; }
void fakeSleepMicroseconds(unsigned us) { fakeMicroseconds += us; }

// ---- the wrapped line

enum class Read { Pass, Interrupted, Reset, NothingYet };
struct ReadFault {
    Read what;
    size_t atMost; // for Pass: the read delivers at most this many bytes
};

struct Line {
    const PtyPair* pty = nullptr;
    std::deque<ReadFault> reads;   // one per read call; an empty plan passes through
    std::deque<Bytes> whileWaiting; // the host sends the next piece each time the daemon waits
    std::deque<int> writes;        // errno for a failed write, or -n for a write cut to n bytes
    int readCalls = 0;
};
Line line;

ssize_t faultyRead(int fd, void* buffer, size_t count)
{
    ++line.readCalls;
    if (line.reads.empty())
        return ::read(fd, buffer, count);
    ReadFault f = line.reads.front();
    line.reads.pop_front();
    switch (f.what) {
    case Read::Interrupted: errno = EINTR; return -1;
    case Read::Reset: errno = EIO; return -1;
    case Read::NothingYet: errno = EAGAIN; return -1;
    case Read::Pass: break;
    }
    return ::read(fd, buffer, count < f.atMost ? count : f.atMost);
}

ssize_t faultyWrite(int fd, const void* bytes, size_t count)
{
    if (line.writes.empty())
        return ::write(fd, bytes, count);
    int fault = line.writes.front();
    line.writes.pop_front();
    if (fault < 0)
        return ::write(fd, bytes, static_cast<size_t>(-fault) < count ? static_cast<size_t>(-fault) : count);
    errno = fault;
    return -1;
}

// The daemon waits: the host's next piece arrives a little later, or, with
// nothing planned, the wait runs out at once with its whole time passed.
int waitingPoll(pollfd* fds, nfds_t n, int timeoutMs)
{
    if (!line.whileWaiting.empty()) {
        line.pty->hostWrite(line.whileWaiting.front());
        line.whileWaiting.pop_front();
        fakeMicroseconds += 20000;
        return ::poll(fds, n, 2000);
    }
    int ready = ::poll(fds, n, 0);
    if (ready == 0 && timeoutMs > 0)
        fakeMicroseconds += int64_t{timeoutMs} * 1000;
    return ready;
}

class SerialFaults : public testing::Test {
protected:
    PtyPair pty;
    CapturedLog log;
    int fd = -1;

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        resetAllRooms();
        fd = serialOpen(pty.slavePath.c_str());
        ASSERT_GE(fd, 0);
        line = Line{};
        line.pty = &pty;
        fakeMicroseconds = 1000LL * 1000 * 1000;
        clockSeam().now = fakeNow;
        clockSeam().sleepSeconds = fakeSleepSeconds;
        clockSeam().sleepMicroseconds = fakeSleepMicroseconds;
        ioSeam().read = faultyRead;
        ioSeam().write = faultyWrite;
        ioSeam().poll = waitingPoll;
        testing::internal::CaptureStderr(); // the flush reports what it discards
    }
    void TearDown() override
    {
        testing::internal::GetCapturedStderr();
        serialClose();
        resetAllRooms();
    }

    // One pass of the routing, as the loop makes it when the line is readable.
    Bytes route()
    {
        onSerialEvent();
        return pty.hostRead(100);
    }
    // The routing, then the passes of the loop that find the line writable
    // while output waits for it.
    Bytes routeAndDrain()
    {
        onSerialEvent();
        Bytes got = pty.hostRead(100);
        for (int pass = 0; pass < 20 && serialPollWriteDescriptor() != -1; ++pass) {
            pollfd watch{serialPollWriteDescriptor(), POLLOUT, 0};
            if (::poll(&watch, 1, 1000) == 1)
                serialDrain();
            Bytes more = pty.hostRead(20);
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    // The line is back: a whole command now is routed and answered.
    void expectRoutedNext(const std::string& after)
    {
        line.reads.clear();
        line.whileWaiting.clear();
        log.clear();
        pty.hostWrite(kCommand);
        EXPECT_EQ(hex(route()), hex(kOkReply)) << "the next packet after " << after;
        EXPECT_EQ(log.countStartingWith("rSerial Failed"), 0u) << after;
    }
};

TEST_F(SerialFaults, PacketSplitAtEveryByteIsAssembledAndRouted)
{
    for (size_t cut = 1; cut < kCommand.size(); ++cut) {
        log.clear();
        pty.hostWrite(Bytes(kCommand.begin(), kCommand.begin() + static_cast<ptrdiff_t>(cut)));
        line.whileWaiting.push_back(Bytes(kCommand.begin() + static_cast<ptrdiff_t>(cut), kCommand.end()));
        EXPECT_EQ(hex(route()), hex(kOkReply)) << "split after byte " << cut;
        EXPECT_TRUE(line.whileWaiting.empty()) << cut;
        EXPECT_EQ(log.countStartingWith("r"), 0u) << cut;
    }
    // And every byte on its own.
    pty.hostWrite(Bytes{kCommand[0]});
    for (size_t i = 1; i < kCommand.size(); ++i)
        line.whileWaiting.push_back(Bytes{kCommand[i]});
    EXPECT_EQ(hex(route()), hex(kOkReply)) << "one byte at a time";
}

TEST_F(SerialFaults, ShortReadsAndInterruptedCallsStillGiveTheWholePacket)
{
    auto times = [](size_t n, ReadFault f) { return std::deque<ReadFault>(n, f); };
    auto interleaved = [](size_t n, ReadFault first, ReadFault second) {
        std::deque<ReadFault> plan;
        for (size_t i = 0; i < n; ++i) {
            plan.push_back(first);
            plan.push_back(second);
        }
        return plan;
    };
    struct Case {
        const char* what;
        std::deque<ReadFault> reads;
    } cases[] = {
        {"one byte per read", times(10, {Read::Pass, 1})},
        {"two bytes per read", times(5, {Read::Pass, 2})},
        {"three bytes per read, across the header's end", times(4, {Read::Pass, 3})},
        {"every read interrupted once first", interleaved(10, {Read::Interrupted, 0}, {Read::Pass, 1})},
        {"interrupted five times, then whole", [] {
             std::deque<ReadFault> plan(5, ReadFault{Read::Interrupted, 0});
             plan.push_back({Read::Pass, 64});
             return plan;
         }()},
        {"nothing there yet between the pieces", interleaved(10, {Read::NothingYet, 0}, {Read::Pass, 1})},
    };
    for (Case& c : cases) {
        log.clear();
        line.reads = c.reads;
        pty.hostWrite(kCommand);
        EXPECT_EQ(hex(route()), hex(kOkReply)) << c.what;
        EXPECT_EQ(log.countStartingWith("r"), 0u) << c.what;
    }
}

TEST_F(SerialFaults, LineSilentMidPacketDropsItWithinASecondAndTheNextIsRouted)
{
    for (size_t cut = 1; cut < kCommand.size(); ++cut) {
        std::string what = "silent after byte " + std::to_string(cut);
        log.clear();
        pty.hostWrite(Bytes(kCommand.begin(), kCommand.begin() + static_cast<ptrdiff_t>(cut)));
        int64_t before = fakeMicroseconds;
        EXPECT_TRUE(route().empty()) << what;
        int64_t waited = fakeMicroseconds - before;
        // One second for the part that stalled, then the loop's half-second pause.
        EXPECT_GE(waited, 1500000) << what;
        EXPECT_LE(waited, 1600000) << what;
        EXPECT_TRUE(log.has("rSerial read timed out!\n")) << what;
        EXPECT_TRUE(log.has("rSerial Failed !!!\n")) << what;
        expectRoutedNext(what);
    }
}

TEST_F(SerialFaults, TailThatComesAfterTheTimeOutIsDroppedAndTheNextPacketRouted)
{
    // The tail of the command holds no sync byte, so it can only be taken
    // for garbage or for a header that never completes.
    for (size_t cut = 1; cut < kCommand.size(); ++cut) {
        std::string what = "tail after byte " + std::to_string(cut);
        pty.hostWrite(Bytes(kCommand.begin(), kCommand.begin() + static_cast<ptrdiff_t>(cut)));
        EXPECT_TRUE(route().empty()) << what;
        pty.hostWrite(Bytes(kCommand.begin() + static_cast<ptrdiff_t>(cut), kCommand.end()));
        for (int pass = 0; pass < 3 && pty.hostRead(0).empty(); ++pass) {
            pollfd watch{fd, POLLIN, 0};
            if (::poll(&watch, 1, 50) != 1)
                break;
            EXPECT_TRUE(route().empty()) << what << ": the tail is no packet";
        }
        expectRoutedNext(what);
    }
}

TEST_F(SerialFaults, LineResetMidPacketDropsItAndTheNextIsRouted)
{
    pty.hostWrite(Bytes(kCommand.begin(), kCommand.begin() + 3));
    line.reads.push_back({Read::Pass, 3});
    for (int i = 0; i < 1000; ++i)
        line.reads.push_back({Read::Reset, 0});
    EXPECT_TRUE(route().empty());
    EXPECT_TRUE(log.has("rSerial Failed !!!\n"));
    EXPECT_LT(line.readCalls, 200) << "a failing line is not read in a tight loop";
    expectRoutedNext("a reset line");
}

TEST_F(SerialFaults, ReplyReachesTheHostWholeOrNotAtAll)
{
    struct Case {
        const char* what;
        std::deque<int> writes;
        bool arrives;
    } cases[] = {
        {"interrupted once", {EINTR}, true},
        {"interrupted again and again", {EINTR, EINTR, EINTR, EINTR, EINTR}, true},
        {"line busy", {EAGAIN}, true},
        {"cut after four bytes", {-4}, true},
        {"cut after four bytes, then busy", {-4, EAGAIN, EAGAIN}, true},
        {"one byte at a time", {-1, -1, -1, -1, -1, -1, -1, -1}, true},
        {"line gone", {EIO}, false},
    };
    for (const Case& c : cases) {
        log.clear();
        line.writes = c.writes;
        pty.hostWrite(kCommand);
        Bytes got = routeAndDrain();
        EXPECT_EQ(hex(got), c.arrives ? hex(kOkReply) : "") << c.what;
        EXPECT_EQ(serialQueuedBytes(), 0u) << c.what;
        EXPECT_EQ(log.countStartingWith("rSerial write failed"), c.arrives ? 0u : 1u) << c.what;
        expectRoutedNext(c.what);
    }
}

// ---- the FastCGI socket, from the web server's side

class WebServerFaults : public testing::Test {
protected:
    uint16_t port = 0;
    std::vector<Bytes> toHost;
    static WebServerFaults* current;

    static ssize_t recordRequest(uint8_t* message)
    {
        int32_t n = envelopePacketLength(message);
        current->toHost.push_back(bytesOf(envelopePacket(message), n > 0 ? static_cast<size_t>(n) : 0));
        return n;
    }

    void SetUp() override
    {
        current = this;
        resetAllRooms();
        std::string printed;
        port = fcgi::frontEndOnFreePort(printed);
        ASSERT_NE(port, 0) << printed;
        webSetHostWriter(recordRequest);
    }
    void TearDown() override
    {
        resetAllRooms();
        logReset();
    }

    int connectRaw()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    }

    static std::string requestBytes(const std::string& uri) { return codec::fcgiRequest({{"REQUEST_URI", uri}}); }

    // The scenario runs in a child process: a daemon stuck inside the
    // FastCGI library is ended with the child, and the test fails, instead
    // of a thread left inside the library of the test process. The child's
    // failures are printed as they happen; it exits 0 when there were none.
    static void inChild(const std::function<void()>& scenario)
    {
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            scenario();
            fflush(stdout);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status))
            ADD_FAILURE() << "the daemon was stuck: webAccept did not come back (signal " << WTERMSIG(status) << ")";
        else
            EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario's checks failed (see above)";
    }

    // In the child: webAccept, which must come back within the time; a
    // daemon that waits for good is ended by the alarm.
    static void acceptWithin(int ms)
    {
        alarm(static_cast<unsigned>(ms / 1000 + 1));
        webAccept();
        alarm(0);
    }

    // The next request is served whole: the time-code page with the host's answer.
    void expectNextRequestServed(const std::string& after)
    {
        toHost.clear();
        fcgi::Client client;
        ASSERT_TRUE(client.connectTo(port));
        ASSERT_TRUE(client.send("/brambleworks/tmcode"));
        client.listen();
        acceptWithin(3000);
        ASSERT_EQ(toHost.size(), 1u) << after;
        MessageBuffer host{};
        Bytes answer = codec::ok({codec::str("01:00:00:00")});
        memcpy(envelopePacket(host.bytes), answer.data(), answer.size());
        envelopeInit(host.bytes, EnvelopeHostRequest);
        envelopeSetMessageLength(host.bytes, static_cast<uint32_t>(kEnvelopeSize + answer.size()));
        webOnReply(host.bytes);
        std::string page;
        EXPECT_TRUE(client.wait(page)) << after;
        EXPECT_EQ(page, std::string(kWebHeaderBlock) + "01:00:00:00") << after;
        EXPECT_FALSE(webBusy()) << after;
    }
};
WebServerFaults* WebServerFaults::current = nullptr;

TEST_F(WebServerFaults, RequestSentOneByteAtATimeIsServed)
{
    inChild([this] {
        int s = connectRaw();
        std::string bytes = requestBytes("/brambleworks/update");
        std::thread trickle([&] {
            for (char c : bytes) {
                send(s, &c, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        acceptWithin(5000);
        trickle.join();
        ASSERT_EQ(toHost.size(), 1u) << "getEvents() went to the host";
        close(s);
        for (int tick = 0; tick < 12 && webBusy(); ++tick)
            webTick();
        expectNextRequestServed("a request in pieces");
    });
}

TEST_F(WebServerFaults, WebServerSilentOrGoneMidRequestDoesNotStopTheDaemon)
{
    // Cuts inside the first record, inside the parameters' record header and
    // inside the request URI itself; the web server then stays silent, or
    // resets the connection.
    struct Case {
        const char* how;
        size_t cuts[2];
        bool reset;
    } cases[] = {
        {"silent", {0, 20}, false},
        {"reset", {0, 8}, true},
    };
    inChild([this, &cases] {
        std::string bytes = requestBytes("/brambleworks/update");
        for (const Case& c : cases) {
            for (size_t cut : {c.cuts[0], c.cuts[1], bytes.size() / 2}) {
                std::string what = std::string(c.how) + " after " + std::to_string(cut) + " bytes";
                toHost.clear();
                int s = connectRaw();
                send(s, bytes.data(), cut, MSG_NOSIGNAL);
                if (c.reset) {
                    linger abort{1, 0};
                    setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                    close(s);
                }
                acceptWithin(4000);
                EXPECT_TRUE(toHost.empty()) << what;
                EXPECT_FALSE(webBusy()) << what;
                if (!c.reset)
                    close(s);
                expectNextRequestServed(what);
            }
        }
    });
}

} // namespace
