#include "hostlink/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "hostlink/clink_packet.h"
#include "platform/clock.h"
#include "support/bytes.h"
#include "support/pty_pair.h"

namespace {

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
        fd = serialOpen(pty.slavePath.c_str(), 115200, "8N1");
        ASSERT_GT(fd, 0);
        pauses.clear();
    }
    void TearDown() override
    {
        serialClose(fd);
        restoreClockSeam();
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

    EXPECT_EQ(serialOpen(pty.slavePath.c_str(), 115200, "8N1"), 0);
    EXPECT_EQ(serialSpeed(4800), static_cast<unsigned>(B115200));
    EXPECT_EQ(serialSpeed(57600), static_cast<unsigned>(B57600));
}

// A port left cooked by its last user (a console, a getty, a careless
// script) is made raw: every byte value crosses both ways as it is.
TEST_F(SerialPort, PortLeftCookedCarriesEveryByteValue)
{
    serialClose(fd);
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
    cooked.c_iflag |= ISTRIP | ICRNL | IGNCR | INLCR | PARMRK | INPCK | IXON | BRKINT;
    cooked.c_oflag |= OPOST | ONLCR | OCRNL;
    cooked.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);

    fd = serialOpen(pty.slavePath.c_str(), 115200, "8N1");
    ASSERT_GT(fd, 0);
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
    EXPECT_EQ(serialWrite(fd, every.data(), static_cast<uint32_t>(every.size())), 256);
    EXPECT_EQ(hex(pty.hostRead()), hex(every));
    EXPECT_TRUE(pty.hostRead(100).empty());
}

TEST_F(SerialPort, OpenOfAMissingDeviceFails)
{
    serialClose(fd);
    testing::internal::CaptureStderr();
    EXPECT_LT(serialOpen("/nonexistent/ttyS1", 115200, "8N1"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Open /nonexistent/ttyS1 port error");
    fd = serialOpen(pty.slavePath.c_str(), 115200, "8N1");
    EXPECT_GT(fd, 0);
}

TEST_F(SerialPort, PacketInPiecesIsAssembledBehindTheEnvelope)
{
    uint8_t packet[kMaxPacketSize] = {};
    packetInit(packet, 240);
    appendByte(packet, 0xAA);
    appendByte(packet, 0xBB);
    uint32_t total = finalize(packet);
    std::vector<uint8_t> bytes(packet, packet + total);

    std::thread host([&] {
        pty.hostWrite({bytes.begin(), bytes.begin() + 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.hostWrite({bytes.begin() + 2, bytes.begin() + 7});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.hostWrite({bytes.begin() + 7, bytes.end()});
    });
    int result = readPacket(fd, buffer);
    host.join();
    ASSERT_EQ(result, 1);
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
    EXPECT_EQ(readPacket(fd, buffer), 0);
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
    serialFlush(fd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Clear serial 250\nClear serial 150\nClear serial 50\n");
}

TEST_F(SerialPort, SilentLineTimesOutAfterAboutASecond)
{
    pty.hostWrite({0x5A, 0x00, 0x01}); // a header that never completes
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readPacket(fd, buffer), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(SerialPort, WriteSendsTheBytes)
{
    const uint8_t bytes[] = {0x5A, 0x00, 0x01, 0x00, 0x04, 0xF0, 0x00, 0x44, 0x6B};
    EXPECT_EQ(serialWrite(fd, bytes, sizeof bytes), 9);
    EXPECT_EQ(hex(pty.hostRead()), "5A 00 01 00 04 F0 00 44 6B");
}

} // namespace
