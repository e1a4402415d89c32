#include "hostlink/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "hostlink/clink_packet.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "support/bytes.h"
#include "support/captured_log.h"
#include "support/pty_pair.h"
#include "support/codec.h"

namespace {

using codec::checkBytesHold;

std::vector<unsigned> pauses;
void recordSeconds(unsigned s) { pauses.push_back(s * 1000000u); }
void recordMicroseconds(unsigned us) { pauses.push_back(us); }

class SerialPort : public testing::Test {
protected:
    PtyPair pty;
    int fd = -1;
    MessageBuffer buffer{};

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        fd = serialOpen(pty.slavePath.c_str());
        ASSERT_GE(fd, 0);
        pauses.clear();
    }
    void TearDown() override
    {
        serialClose();
        clockSeamRestore();
    }
    void recordPauses()
    {
        clockSeam().sleepSeconds = recordSeconds;
        clockSeam().sleepMicroseconds = recordMicroseconds;
    }
};

TEST_F(SerialPort, ConfiguresRaw115200AndRefusesASecondOpen)
{
    termios options{};
    ASSERT_EQ(tcgetattr(fd, &options), 0);
    EXPECT_EQ(cfgetispeed(&options), static_cast<speed_t>(B115200));
    EXPECT_EQ(options.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(options.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(options.c_cc[VMIN], 1);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(serialOpen(pty.slavePath.c_str()), -1);
}

// A port left cooked by its last user (a console, a getty, a careless
// script) is made raw: every byte value crosses both ways as it is.
TEST_F(SerialPort, PortLeftCookedCarriesEveryByteValue)
{
    serialClose();
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
    cooked.c_iflag |= ISTRIP | ICRNL | IGNCR | INLCR | PARMRK | INPCK | IXON | BRKINT;
    cooked.c_oflag |= OPOST | ONLCR | OCRNL;
    cooked.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);

    fd = serialOpen(pty.slavePath.c_str());
    ASSERT_GE(fd, 0);
    termios options{};
    ASSERT_EQ(tcgetattr(fd, &options), 0);
    EXPECT_EQ(options.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(options.c_oflag, 0u);
    EXPECT_EQ(options.c_lflag, 0u);
    EXPECT_EQ(options.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetispeed(&options), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&options), static_cast<speed_t>(B115200));

    Bytes every(256);
    for (size_t i = 0; i < every.size(); ++i)
        every[i] = static_cast<uint8_t>(i);
    // Host to unit.
    pty.hostWrite(every);
    Bytes got;
    for (int attempt = 0; attempt < 200 && got.size() < every.size(); ++attempt) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        uint8_t chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            got.insert(got.end(), chunk, chunk + n);
    }
    EXPECT_EQ(hex(got), hex(every));
    // Unit to host, and nothing echoed back.
    EXPECT_EQ(serialWrite(every.data(), static_cast<uint32_t>(every.size())), 256);
    EXPECT_EQ(hex(pty.hostRead()), hex(every));
    EXPECT_TRUE(pty.hostRead(100).empty());
}

TEST_F(SerialPort, OpenOfAMissingDeviceFails)
{
    serialClose();
    testing::internal::CaptureStderr();
    EXPECT_EQ(serialOpen("/nonexistent/ttyS1"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Open /nonexistent/ttyS1 port error");
    fd = serialOpen(pty.slavePath.c_str());
    EXPECT_GE(fd, 0);
}

TEST_F(SerialPort, PacketInPiecesIsAssembledBehindTheEnvelope)
{
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 240);
    packetAppendByte(packet, 0xAA);
    packetAppendByte(packet, 0xBB);
    uint32_t total = packetFinalize(packet);
    std::vector<uint8_t> bytes(packet, packet + total);

    std::thread host([&] {
        pty.hostWrite({bytes.begin(), bytes.begin() + 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.hostWrite({bytes.begin() + 2, bytes.begin() + 7});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.hostWrite({bytes.begin() + 7, bytes.end()});
    });
    bool result = serialReadPacket(buffer);
    host.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(buffer.readState.fillPosition, kEnvelopeSize + total);
    EXPECT_EQ(hex(bytesOf(buffer.bytes + kEnvelopeSize, total)), hex(bytes));
}

TEST_F(SerialPort, BadSyncIsRejectedAndTheInputFlushed)
{
    recordPauses();
    std::vector<uint8_t> junk = {'X', 0, 0, 0, 200};
    junk.resize(60, 0x11);
    pty.hostWrite(junk);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(serialReadPacket(buffer));
    std::string flushed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(flushed, "Clear serial 55\n");
    int pending = -1;
    ioctl(fd, FIONREAD, &pending);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(buffer.readState.fillPosition, kEnvelopeSize + 5); // only the header was read
    EXPECT_EQ(pauses, std::vector<unsigned>{500000});
}

TEST_F(SerialPort, FlushReportsEachPass)
{
    pty.hostWrite(std::vector<uint8_t>(250, 0x42));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStderr();
    serialFlush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Clear serial 250\nClear serial 150\nClear serial 50\n");
}

TEST_F(SerialPort, SilentLineTimesOutAfterAboutASecond)
{
    pty.hostWrite({0x5A, 0x00, 0x01}); // a header that never completes
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(serialReadPacket(buffer));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// The health page's figures of the line: counted as frames come and go,
// never changing what is done with them.
TEST_F(SerialPort, CountersFollowWhatCrossesTheLine)
{
    recordPauses();
    serialResetCounters();
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 240);
    packetAppendByte(packet, 0);
    uint32_t total = packetFinalize(packet);
    std::vector<uint8_t> good(packet, packet + total);
    // Check bytes made over destination 0, then the destination set: what
    // the daemon itself does, so not counted.
    std::vector<uint8_t> zeroDestination = good;
    zeroDestination[1] = 1;
    std::vector<uint8_t> bad = good;
    bad[total - 1] ^= 0x10;
    struct Case {
        std::vector<uint8_t> bytes;
        bool read;
    } cases[] = {{good, true}, {zeroDestination, true}, {bad, true}, {{'X', 0, 0, 0, 4, 1, 2, 3, 4}, false}};
    for (const Case& c : cases) {
        pty.hostWrite(c.bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        testing::internal::CaptureStderr();
        EXPECT_EQ(serialReadPacket(buffer), c.read);
        testing::internal::GetCapturedStderr();
    }
    const SerialCounters& c = serialCounters();
    EXPECT_EQ(c.framesIn, 3u);
    EXPECT_EQ(c.badCheckBytes, 1u);
    EXPECT_EQ(c.badHeaders, 1u);
    EXPECT_EQ(c.readTimeouts, 0u);
    EXPECT_NE(c.lastHeard.seconds, 0);
    EXPECT_EQ(serialWrite(good.data(), total), static_cast<ssize_t>(total));
    EXPECT_EQ(serialCounters().framesOut, 1u);
    EXPECT_EQ(serialCounters().framesDropped, 0u);
}

TEST_F(SerialPort, WriteSendsTheBytes)
{
    const uint8_t bytes[] = {0x5A, 0x00, 0x01, 0x00, 0x04, 0xF0, 0x00, 0x44, 0x6B};
    EXPECT_EQ(serialWrite(bytes, sizeof bytes), 9);
    EXPECT_EQ(hex(pty.hostRead()), "5A 00 01 00 04 F0 00 44 6B");
}

// ---- the output queue, on a line whose driver holds 4 kB as a UART's does

// The driver's transmit buffer: a write takes what fits and the rest of it
// is refused; the host's reads empty it. Planned faults come first.
struct Uart {
    uint32_t capacity = 4096;
    uint32_t inFlight = 0;
    std::deque<int> faults; // errno of the next writes
    int writes = 0;
};
Uart uart;

ssize_t uartWrite(int fd, const void* bytes, size_t count)
{
    ++uart.writes;
    if (!uart.faults.empty()) {
        errno = uart.faults.front();
        uart.faults.pop_front();
        return -1;
    }
    size_t room = uart.capacity - uart.inFlight;
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    ssize_t n = ::write(fd, bytes, count < room ? count : room);
    if (n > 0)
        uart.inFlight += static_cast<uint32_t>(n);
    return n;
}

// A frame of the given size (8 bytes at least), numbered in its tag byte, as
// the device table's reports are when a studio powers up.
Bytes numberedFrame(uint8_t number, uint32_t size)
{
    uint8_t packet[kPacketMaxSize] = {};
    packetInit(packet, 18);
    packet[kPacketOffsetTag] = number;
    while (packetTotalLength(packet) + 2 < size)
        packetAppendByte(packet, number);
    return bytesOf(packet, packetFinalize(packet));
}

// The stream cut into frames by their length bytes; anything that is no
// whole frame makes the test fail.
std::vector<Bytes> framesOf(const Bytes& stream)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at + 5 <= stream.size()) {
        EXPECT_EQ(stream[at], kPacketSync) << "frame " << frames.size() << " starts with its sync byte";
        size_t size = 5u + stream[at + 4];
        if (at + size > stream.size())
            break;
        frames.push_back(Bytes(stream.begin() + static_cast<ptrdiff_t>(at),
                               stream.begin() + static_cast<ptrdiff_t>(at + size)));
        EXPECT_TRUE(checkBytesHold(frames.back().data(), size)) << "frame " << frames.size() - 1;
        at += size;
    }
    EXPECT_EQ(at, stream.size()) << "the stream ends with a whole frame";
    return frames;
}

class SerialOutputQueue : public SerialPort {
protected:
    CapturedLog log;
    Bytes received;

    void SetUp() override
    {
        SerialPort::SetUp();
        uart = Uart{};
        ioSeam().write = uartWrite;
    }
    void TearDown() override
    {
        ioSeamRestore();
        SerialPort::TearDown();
    }
    // The host takes up to n bytes off the line; the driver has room again.
    void lineMoves(size_t n = 1 << 20)
    {
        while (n > 0) {
            pollfd watch{pty.master, POLLIN, 0};
            if (::poll(&watch, 1, uart.inFlight > 0 ? 1000 : 0) != 1)
                break;
            uint8_t chunk[1024];
            ssize_t got = ::read(pty.master, chunk, n < sizeof chunk ? n : sizeof chunk);
            if (got <= 0)
                break;
            received.insert(received.end(), chunk, chunk + got);
            uart.inFlight -= static_cast<uint32_t>(got);
            n -= static_cast<size_t>(got);
        }
    }
    // The loop's passes while output waits: the line moves, the queue drains.
    void drainAll(size_t perPass = 1000)
    {
        for (int pass = 0; pass < 1000 && serialPollWriteDescriptor() != -1; ++pass) {
            lineMoves(perPass);
            serialDrain();
        }
        lineMoves();
    }
};

TEST_F(SerialOutputQueue, BurstLargerThanTheLineHoldsReachesTheHostWholeAndInOrder)
{
    // 126 reports of about 110 bytes: about 14 kB, over three times what the driver holds.
    std::vector<Bytes> sent;
    uint32_t total = 0;
    for (uint8_t i = 0; i < 126; ++i) {
        sent.push_back(numberedFrame(i, 110));
        total += static_cast<uint32_t>(sent.back().size());
        ASSERT_EQ(serialWrite(sent.back().data(), static_cast<uint32_t>(sent.back().size())),
                  static_cast<ssize_t>(sent.back().size()));
    }
    EXPECT_EQ(uart.inFlight, 4096u) << "the line took what its driver holds";
    EXPECT_EQ(serialQueuedBytes(), total - 4096u) << "and the rest waits";
    EXPECT_EQ(serialPollWriteDescriptor(), fd);

    // While the queue drains a reply comes: it goes behind the frames that
    // wait, though the line has room at that moment.
    lineMoves(3000);
    sent.push_back(numberedFrame(200, 10));
    int writesBefore = uart.writes;
    ASSERT_EQ(serialWrite(sent.back().data(), static_cast<uint32_t>(sent.back().size())),
              static_cast<ssize_t>(sent.back().size()));
    EXPECT_EQ(uart.writes, writesBefore) << "nothing overtakes the queue";

    drainAll(777);
    EXPECT_EQ(serialPollWriteDescriptor(), -1) << "the drained queue leaves the poll set";
    EXPECT_EQ(serialQueuedFrames(), 0u);
    std::vector<Bytes> got = framesOf(received);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(hex(got[i]), hex(sent[i])) << "frame " << i;
    EXPECT_EQ(log.countStartingWith("r"), 0u);
}

TEST_F(SerialOutputQueue, FullQueueDropsWholeFramesAndSaysSoOncePerBurst)
{
    struct Case {
        const char* what;
        uint32_t frameSize;
        uint32_t fits; // frames the queue takes behind a full line
    } cases[] = {
        {"largest frames fill its bytes but the last few", kPacketMaxSize, kSerialQueueBytes / kPacketMaxSize},
        {"256-byte frames fill its bytes exactly", 256, kSerialQueueBytes / 256},
        {"smallest frames fill its frame count", 8, kSerialQueueFrames},
    };
    static_assert(kSerialQueueBytes % 256 == 0 && kSerialQueueBytes / 256 < kSerialQueueFrames);
    for (const Case& c : cases) {
        log.clear();
        received.clear();
        serialResetCounters();
        uart.capacity = 0; // the line takes nothing for now
        std::vector<Bytes> accepted;
        for (uint32_t burst = 0; burst < 2; ++burst) {
            for (uint32_t i = 0; i < c.fits + 40; ++i) {
                Bytes frame = numberedFrame(static_cast<uint8_t>(i), c.frameSize);
                ssize_t r = serialWrite(frame.data(), static_cast<uint32_t>(frame.size()));
                if (r == static_cast<ssize_t>(frame.size()))
                    accepted.push_back(frame);
                else
                    EXPECT_EQ(r, -1) << c.what;
            }
            EXPECT_EQ(accepted.size(), c.fits * (burst + 1)) << c.what;
            EXPECT_EQ(serialQueuedBytes(), c.fits * c.frameSize) << c.what;
            EXPECT_EQ(log.countStartingWith("rSerial output queue full"), burst + 1u) << c.what;
            uart.capacity = 4096;
            drainAll();
            uart.capacity = 0;
        }
        uart.capacity = 4096;
        EXPECT_EQ(serialCounters().framesDropped, 2u * 40u) << c.what;
        EXPECT_EQ(serialCounters().framesOut, accepted.size()) << c.what;
        std::vector<Bytes> got = framesOf(received);
        ASSERT_EQ(got.size(), accepted.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(hex(got[i]), hex(accepted[i])) << c.what << ", frame " << i;
    }
}

TEST_F(SerialOutputQueue, FailedWriteLosesTheFrameUnderWayWholeAndTheRestFollows)
{
    uart.capacity = 100;
    Bytes first = numberedFrame(1, 250), second = numberedFrame(2, 120), third = numberedFrame(3, 60);
    for (const Bytes* frame : {&first, &second, &third})
        ASSERT_EQ(serialWrite(frame->data(), static_cast<uint32_t>(frame->size())),
                  static_cast<ssize_t>(frame->size()));
    lineMoves();
    EXPECT_EQ(received.size(), 100u) << "the first frame is under way";
    // The line fails while the rest of the first frame is being written: that
    // rest is lost (the host throws its head away as a short frame); the
    // frames behind it go out whole.
    uart.capacity = 4096;
    uart.faults = {EIO};
    serialDrain();
    EXPECT_EQ(log.countStartingWith("rSerial write failed"), 1u);
    EXPECT_EQ(serialQueuedFrames(), 2u);
    received.clear();
    drainAll();
    std::vector<Bytes> got = framesOf(received);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex(got[0]), hex(second));
    EXPECT_EQ(hex(got[1]), hex(third));
}

TEST_F(SerialOutputQueue, ClosingTheLineFinishesTheFrameUnderWayAndDropsTheFramesNotBegun)
{
    // The line takes `taken` bytes of the first frame before the daemon
    // stops; by then the driver has room again. The next opening's first
    // frame must reach the host as a frame of its own.
    struct Case {
        const char* name;
        uint32_t taken;
        bool firstArrives;
    } cases[] = {
        {"nothing begun: all discarded", 0, false},
        {"first frame under way: its rest goes out", 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uart = Uart{};
        received.clear();
        uart.capacity = c.taken;
        Bytes first = numberedFrame(7, 250), waiting = numberedFrame(8, 40);
        ASSERT_EQ(serialWrite(first.data(), 250), 250);
        ASSERT_EQ(serialWrite(waiting.data(), 40), 40);
        EXPECT_EQ(serialPollWriteDescriptor(), fd);
        lineMoves();
        uart.capacity = 4096;
        serialClose();
        EXPECT_EQ(serialPollWriteDescriptor(), -1);
        EXPECT_EQ(serialQueuedBytes(), 0u);
        fd = serialOpen(pty.slavePath.c_str());
        ASSERT_GE(fd, 0);
        Bytes next = numberedFrame(9, 20);
        ASSERT_EQ(serialWrite(next.data(), 20), 20);
        lineMoves();
        std::vector<Bytes> expected;
        if (c.firstArrives)
            expected.push_back(first);
        expected.push_back(next);
        std::vector<Bytes> got = framesOf(received);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(hex(got[i]), hex(expected[i])) << "frame " << i;
    }
}

TEST_F(SerialOutputQueue, ClosingALineThatTakesNothingMoreGivesUpWithinASecond)
{
    uart.capacity = 100;
    Bytes begun = numberedFrame(7, 250);
    ASSERT_EQ(serialWrite(begun.data(), 250), 250);
    // Nobody reads: the driver stays full. The wait is bounded and quiet.
    auto start = std::chrono::steady_clock::now();
    int writesBefore = uart.writes;
    serialClose();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5.0);
    EXPECT_LT(uart.writes - writesBefore, 400) << "waits between tries instead of spinning";
    EXPECT_EQ(serialQueuedBytes(), 0u);
}

} // namespace
