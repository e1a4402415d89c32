#include "hostlink/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "hostlink/clink_packet.h"
#include "log/log_channel.h"
#include "platform/clock.h"
#include "platform/io.h"

namespace {

// The line: its descriptor, and whether this room opened it (and so closes it).
struct SerialLine {
    int descriptor = -1;
    bool opened = false;
};

SerialLine line{};

constexpr uint32_t kFlushChunk = 100;
// An interrupted write is tried again at once this many times before the
// rest waits for the line to be writable.
constexpr int kInterruptedRetries = 3;
// Closing the line finishes the frame under way for this long at most: the
// driver's 4 kB ahead of it cross in 0.36 s at 115200 baud.
constexpr int32_t kCloseFinishMs = 1000;

// Frames waiting for the line: a ring of bytes, and beside it the size of
// each waiting frame in order (the first less what of it is already written),
// so that a failed write loses one whole frame and nothing else.
struct SerialOutput {
    uint32_t start; // ring offset of the first waiting byte
    uint32_t used;
    uint32_t firstFrame;
    uint32_t frameCount;
    bool dropping;    // a run of dropped frames is under way; told once
    bool failing;     // the line refuses writes; told once
    bool headStarted; // part of the first waiting frame is on the line already
    uint32_t frames[kSerialQueueFrames];
    uint8_t bytes[kSerialQueueBytes];
};

SerialOutput output{0, 0, 0, 0, false, false, false, {}, {}};

SerialCounters counters{};

// The receiver's test over the whole frame: both Fletcher sums end at 0.
bool sumsEndAtZero(const uint8_t* frame, uint32_t size)
{
    uint32_t sum1 = 0;
    uint32_t sum2 = 0;
    for (uint32_t i = 0; i < size; ++i) {
        sum1 = (sum1 + frame[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    return sum1 == 0 && sum2 == 0;
}

// Counted, never refused: the frame goes on as before. The daemon makes its
// own check bytes over destination 0, so a host that does the same is not
// counted either.
bool checkBytesHold(uint8_t* frame)
{
    uint32_t size = packetTotalLength(frame);
    if (sumsEndAtZero(frame, size))
        return true;
    uint8_t destination = frame[kPacketOffsetDestination];
    frame[kPacketOffsetDestination] = 0;
    bool held = sumsEndAtZero(frame, size);
    frame[kPacketOffsetDestination] = destination;
    return held;
}

void discardOutput()
{
    output.start = output.used = 0;
    output.firstFrame = output.frameCount = 0;
    output.headStarted = false;
}

bool lineBusy(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void lineFailed(int error)
{
    if (!output.failing)
        logLine('r', "Serial write failed: %s\n", strerror(error));
    output.failing = true;
}

ssize_t writeSome(int descriptor, const uint8_t* bytes, uint32_t count)
{
    ssize_t n = -1;
    for (int attempt = 0; attempt <= kInterruptedRetries; ++attempt) {
        n = ioSeam().write(descriptor, bytes, count);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n >= 0)
        output.failing = false;
    return n;
}

bool enqueue(const uint8_t* bytes, uint32_t count)
{
    if (count > kSerialQueueBytes - output.used || output.frameCount == kSerialQueueFrames) {
        counters.framesDropped += 1;
        if (!output.dropping)
            logLine('r', "Serial output queue full: frames for the host dropped\n");
        output.dropping = true;
        return false;
    }
    output.dropping = false;
    uint32_t at = (output.start + output.used) % kSerialQueueBytes;
    uint32_t first = count < kSerialQueueBytes - at ? count : kSerialQueueBytes - at;
    memcpy(output.bytes + at, bytes, first);
    memcpy(output.bytes, bytes + first, count - first);
    output.used += count;
    output.frames[(output.firstFrame + output.frameCount) % kSerialQueueFrames] = count;
    output.frameCount += 1;
    return true;
}

// The first n waiting bytes have left, whole frames and perhaps the head of one.
void consume(uint32_t n)
{
    output.start = (output.start + n) % kSerialQueueBytes;
    output.used -= n;
    while (n > 0) {
        uint32_t& first = output.frames[output.firstFrame];
        if (n < first) {
            first -= n;
            output.headStarted = true;
            return;
        }
        n -= first;
        output.firstFrame = (output.firstFrame + 1) % kSerialQueueFrames;
        output.frameCount -= 1;
        output.headStarted = false;
    }
}

void dropFirstFrame()
{
    counters.framesDropped += 1;
    uint32_t size = output.frames[output.firstFrame];
    output.start = (output.start + size) % kSerialQueueBytes;
    output.used -= size;
    output.firstFrame = (output.firstFrame + 1) % kSerialQueueFrames;
    output.frameCount -= 1;
    output.headStarted = false;
}

// The rest of a frame the line has taken in part is written before the line
// closes: cut off, it would put the host's framing out of step, and its
// length byte would swallow the start of what the next opening sends. Frames
// not yet begun are not waited for.
void finishFrameUnderWay()
{
    TimeValue start = clockNow();
    while (output.headStarted) {
        int32_t left = kCloseFinishMs - clockMsBetween(start, clockNow());
        if (left <= 0)
            return;
        pollfd watch{line.descriptor, POLLOUT, 0};
        int ready = ioSeam().poll(&watch, 1, left);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        if (watch.revents & (POLLERR | POLLHUP | POLLNVAL))
            return;
        uint32_t rest = output.frames[output.firstFrame];
        uint32_t contiguous = kSerialQueueBytes - output.start;
        ssize_t n = writeSome(line.descriptor, output.bytes + output.start, rest < contiguous ? rest : contiguous);
        if (n < 0 && !lineBusy(errno))
            return;
        if (n <= 0) {
            clockPauseMs(5); // writable by poll, yet full: let the line move
            continue;
        }
        consume(static_cast<uint32_t>(n));
    }
}

int failOpen(int fd)
{
    close(fd);
    return -1;
}

// True when count more bytes were stored at the fill position within one second.
bool readExact(int descriptor, MessageBuffer& buffer, uint32_t count)
{
    TimeValue deadline = clockNow();
    clockAdd(deadline, TimeValue{1, 0});
    MessageReadState& state = buffer.readState;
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
                    return true;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // The line is gone (hang-up or error): poll would report it at
                // once, so let a little time pass before asking again.
                if (clockExpired(deadline))
                    break;
                clockPauseMs(10);
                continue;
            }
        }
        if (clockExpired(deadline))
            break;
        int32_t remaining = clockMsBetween(clockNow(), deadline);
        if (remaining < 1)
            remaining = 1;
        if (state.bytesWanted == 0) {
            // A length byte of 0: nothing can complete the read, so the second runs out.
            clockPauseMs(static_cast<uint32_t>(remaining));
            continue;
        }
        pollfd watch{descriptor, POLLIN, 0};
        ioSeam().poll(&watch, 1, remaining);
    }
    counters.readTimeouts += 1;
    logLine('r', "Serial read timed out!\n");
    return false;
}

} // namespace

int serialOpen(const char* path)
{
    if (line.descriptor >= 0)
        return -1;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Open %s port error", path);
        return -1;
    }
    fcntl(fd, F_SETFL, 0);

    termios options;
    memset(&options, 0, sizeof options);
    if (tcgetattr(fd, &options) != 0)
        fputs("tcgetattr error", stderr);
    if (cfsetispeed(&options, B115200) != 0 || cfsetospeed(&options, B115200) != 0) {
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
    line = SerialLine{fd, true};
    return fd;
}

void serialClose()
{
    if (line.descriptor >= 0) {
        finishFrameUnderWay();
        close(line.descriptor);
    }
    line = SerialLine{};
    discardOutput();
}

int serialDescriptor() { return line.descriptor; }

void serialUse(int descriptor)
{
    line = SerialLine{descriptor, false};
    discardOutput();
}

void serialReset()
{
    if (line.opened)
        close(line.descriptor);
    line = SerialLine{};
    discardOutput();
    output.dropping = output.failing = false;
    counters = SerialCounters{};
}

ssize_t serialWrite(const uint8_t* bytes, uint32_t count)
{
    if (count == 0)
        return 0;
    int descriptor = line.descriptor;
    uint32_t written = 0;
    // Behind waiting frames a frame waits too, so the order holds.
    if (output.used == 0 && count <= kSerialQueueBytes) {
        ssize_t n = writeSome(descriptor, bytes, count);
        if (n < 0 && !lineBusy(errno)) {
            lineFailed(errno);
            counters.framesDropped += 1;
            return -1;
        }
        written = n > 0 ? static_cast<uint32_t>(n) : 0;
        if (written == count) {
            counters.framesOut += 1;
            return count;
        }
    }
    // A frame the line took in part always fits: the queue was empty.
    if (!enqueue(bytes + written, count - written))
        return -1;
    if (written > 0)
        output.headStarted = true; // the queue was empty: this frame is its head
    counters.framesOut += 1;
    return count;
}

int serialPollWriteDescriptor() { return output.used > 0 ? line.descriptor : -1; }

void serialDrain()
{
    while (output.used > 0) {
        uint32_t contiguous = kSerialQueueBytes - output.start;
        if (contiguous > output.used)
            contiguous = output.used;
        ssize_t n = writeSome(line.descriptor, output.bytes + output.start, contiguous);
        if (n < 0 && !lineBusy(errno)) {
            // The frame under way is lost whole (or its rest); the others
            // wait for the line's next writable moment.
            lineFailed(errno);
            dropFirstFrame();
            return;
        }
        if (n <= 0)
            return;
        consume(static_cast<uint32_t>(n));
        if (static_cast<uint32_t>(n) < contiguous)
            return; // the line is full
    }
}

const SerialCounters& serialCounters() { return counters; }

void serialResetCounters() { counters = SerialCounters{}; }

uint32_t serialQueuedBytes() { return output.used; }

uint32_t serialQueuedFrames() { return output.frameCount; }

bool serialReadPacket(MessageBuffer& buffer)
{
    int descriptor = line.descriptor;
    memset(&buffer, 0, sizeof buffer);
    buffer.readState.fillPosition = kEnvelopeSize;
    if (!readExact(descriptor, buffer, 5))
        return false;
    if (buffer.bytes[kEnvelopeSize] != kPacketSync) {
        counters.badHeaders += 1;
        logLine('r', "CLink pkt header error\n");
        serialFlush();
        clockPauseMs(500);
        return false;
    }
    if (!readExact(descriptor, buffer, buffer.bytes[kEnvelopeSize + kPacketOffsetLength]))
        return false;
    counters.framesIn += 1;
    counters.lastHeard = clockNow();
    if (!checkBytesHold(buffer.bytes + kEnvelopeSize))
        counters.badCheckBytes += 1;
    return true;
}

void serialFlush()
{
    int descriptor = line.descriptor;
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
