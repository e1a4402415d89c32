#include "hostlink/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "hostlink/clink_packet.h"
#include "log/log_channel.h"
#include "platform/clock.h"
#include "platform/io.h"

namespace {

int openPort = -1;

constexpr uint32_t kFlushChunk = 100;

int failOpen(int fd)
{
    close(fd);
    openPort = -1;
    return -1;
}

} // namespace

unsigned serialSpeed(uint32_t baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    default: return B115200;
    }
}

int serialOpen(const char* path, uint32_t baud, const char* /*framing: always 8N1*/)
{
    if (openPort > 0)
        return 0;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 1) {
        fprintf(stderr, "Open %s port error", path);
        if (fd == 0)
            close(fd);
        return fd < 0 ? fd : -1;
    }
    fcntl(fd, F_SETFL, 0);

    termios options;
    memset(&options, 0, sizeof options);
    if (tcgetattr(fd, &options) != 0)
        fputs("tcgetattr error", stderr);
    speed_t speed = serialSpeed(baud);
    if (cfsetispeed(&options, speed) != 0 || cfsetospeed(&options, speed) != 0) {
        fputs("cfsetispeed/cfsetospeed error", stderr);
        return failOpen(fd);
    }
    // Raw whatever state the last user left the port in: frames are binary,
    // so no input bit may strip, translate, drop or mark a byte, no output
    // bit may add one, and no local bit may echo, edit or signal.
    options.c_cflag &= ~(CRTSCTS | PARENB | PARODD | CMSPAR | CSTOPB | CSIZE);
    options.c_cflag |= CS8 | CREAD | CLOCAL;
    options.c_iflag = IGNPAR;
    options.c_oflag = 0;
    options.c_lflag = 0;
    options.c_cc[VMIN] = 1;
    options.c_cc[VTIME] = 0;
    if (tcflush(fd, TCIFLUSH) != 0) {
        fputs("tcflush error", stderr);
        return failOpen(fd);
    }
    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        fputs("tcsetattr error", stderr);
        return failOpen(fd);
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    openPort = fd;
    return fd;
}

void serialClose(int descriptor)
{
    if (descriptor > 0)
        close(openPort > 0 ? openPort : descriptor);
    openPort = -1;
}

ssize_t serialWrite(int descriptor, const uint8_t* bytes, uint32_t count)
{
    return ioSeam().write(descriptor, bytes, count);
}

int readPacket(int descriptor, MessageBuffer& buffer)
{
    memset(&buffer, 0, sizeof buffer);
    buffer.readState.fillPosition = kEnvelopeSize;
    if (!readExact(descriptor, buffer, 5))
        return 0;
    if (buffer.bytes[kEnvelopeSize] != kSync) {
        logLine('r', "CLink pkt header error\n");
        serialFlush(descriptor);
        pauseMs(500, 0);
        return 0;
    }
    return readExact(descriptor, buffer, buffer.bytes[kEnvelopeSize + kOffsetLength]);
}

int readExact(int descriptor, MessageBuffer& buffer, uint32_t count)
{
    TimeValue deadline = timeNow();
    timevalAdd(deadline, TimeValue{1, 0});
    ReadState& state = buffer.readState;
    if (state.bytesWanted == 0)
        state.bytesWanted = count;

    // Wait on the descriptor instead of spinning: the daemon uses no CPU while
    // the rest of a packet is on its way.
    while (true) {
        if (state.bytesWanted > 0 && state.fillPosition + state.bytesWanted <= kMessageBufferBytes) {
            ssize_t n = ioSeam().read(descriptor, buffer.bytes + state.fillPosition, state.bytesWanted);
            if (n > 0) {
                state.bytesWanted -= static_cast<uint32_t>(n);
                state.fillPosition += static_cast<uint32_t>(n);
                if (state.bytesWanted == 0)
                    return 1;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // The line is gone (hang-up or error): poll would report it at
                // once, so let a little time pass before asking again.
                if (deadlineExpired(deadline))
                    break;
                pauseMs(10, 0);
                continue;
            }
        }
        if (deadlineExpired(deadline))
            break;
        int32_t remaining = msBetween(timeNow(), deadline);
        if (remaining < 1)
            remaining = 1;
        if (state.bytesWanted == 0) {
            // A length byte of 0: nothing can complete the read, so the second runs out.
            pauseMs(static_cast<uint32_t>(remaining), 0);
            continue;
        }
        pollfd watch{descriptor, POLLIN, 0};
        ioSeam().poll(&watch, 1, remaining);
    }
    logLine('r', "Serial read timed out!\n");
    return 0;
}

void serialFlush(int descriptor)
{
    int pending = 0;
    if (ioctl(descriptor, FIONREAD, &pending) != 0)
        return;
    uint8_t discard[kFlushChunk];
    while (pending > 0) {
        fprintf(stderr, "Clear serial %d\n", pending);
        if (ioSeam().read(descriptor, discard, kFlushChunk) <= 0)
            return;
        if (ioctl(descriptor, FIONREAD, &pending) != 0)
            return;
    }
}
