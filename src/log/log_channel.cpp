#include "log/log_channel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/io.h"
#include "platform/text_copy.h"

namespace {

// Layout of the record: what an emitted line is made of sits in one run from
// the stamp on, so the datagram and the file record are written straight
// from it.
constexpr size_t kMarker = 0;
constexpr size_t kUnitName = 1;
constexpr size_t kStamp = 7;
constexpr size_t kTag = 16;
constexpr size_t kLevel = 17;
constexpr size_t kSpace = 18;
constexpr size_t kText = 19;
constexpr uint8_t kPrepared = 10;
constexpr size_t kLineHeader = kText - kStamp; // 12

LogChannel channel{};

// A link planted in /tmp is not followed.
int openLogFile(const char* path) { return open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644); }

// The file has reached its bound: it becomes the older copy (replacing the
// one before, a planted link included, which rename replaces and never
// follows) and a new file begins. When the new one cannot be opened the
// file output ends.
void rotateLogFile()
{
    char older[sizeof channel.filePath + 4];
    snprintf(older, sizeof older, "%s%s", channel.filePath, kLogOlderSuffix);
    close(channel.fileDescriptor);
    rename(channel.filePath, older);
    channel.fileDescriptor = openLogFile(channel.filePath);
    channel.fileBytes = 0;
    if (channel.fileDescriptor < 0)
        channel.outputs &= ~static_cast<uint32_t>(LogToFile);
}

struct OutputWord {
    const char* word;
    LogOutput output;
};

constexpr OutputWord kOutputWords[] = {
    {"mcast", LogToMulticast},
    {"stdout", LogToStdout},
    {"file", LogToFile},
    {"stderr", LogToStderr},
};

} // namespace

LogChannel& logChannel() { return channel; }

const LogRing& logRing() { return channel.ring; }

bool logParseOutputs(const char* text, uint32_t& outputs, char* bad, size_t badSize)
{
    outputs = 0;
    if (badSize > 0)
        bad[0] = 0;
    if (text == nullptr)
        return true;
    uint32_t named = 0;
    for (const char* at = text; *at != 0;) {
        const char* end = strchr(at, ',');
        if (end == nullptr)
            end = at + strlen(at);
        const char* first = at;
        const char* last = end;
        while (first < last && *first == ' ')
            ++first;
        while (last > first && last[-1] == ' ')
            --last;
        size_t length = static_cast<size_t>(last - first);
        bool known = false;
        for (const OutputWord& w : kOutputWords) {
            if (length == strlen(w.word) && strncmp(first, w.word, length) == 0) {
                named |= w.output;
                known = true;
            }
        }
        // Empty pieces ("file," or ",,") name nothing and harm nothing.
        if (!known && length > 0) {
            if (badSize > 0)
                textCopy(bad, badSize, first, length);
            return false;
        }
        at = *end == ',' ? end + 1 : end;
    }
    outputs = named;
    return true;
}

void logReset()
{
    if (channel.fileDescriptor >= 0)
        close(channel.fileDescriptor);
    mcastClose(channel.endpoint);
    channel = LogChannel{};
}

bool logOpen(uint32_t outputs, char tag)
{
    if (tag != 0 && outputs != 0 && (channel.outputs & outputs) != 0)
        return false;
    if (channel.outputs == 0)
        memset(channel.record, 0, sizeof channel.record);
    if (channel.record[kMarker] != kPrepared) {
        memset(channel.record, 0, kText);
        memset(channel.record + kUnitName, '.', 6);
        channel.record[kMarker] = kPrepared;
        channel.record[kSpace] = ' ';
        channel.record[kTag] = static_cast<uint8_t>(tag);
        channel.tag = tag;
    }
    if (outputs & LogToMulticast) {
        channel.endpoint = McastEndpoint{};
        if (mcastOpen(channel.endpoint, kLogGroup, kLogPort, McastRole::Sender, 0) >= 0)
            channel.outputs |= LogToMulticast;
    }
    channel.outputs |= outputs & (LogToStdout | LogToStderr);
    if (outputs & LogToFile) {
        textCopy(channel.filePath, sizeof channel.filePath, kLogPathTemplate);
        channel.filePath[5] = channel.tag;
        int fd = openLogFile(channel.filePath);
        if (fd >= 0) {
            channel.fileDescriptor = fd;
            channel.fileBytes = 0;
            channel.outputs |= LogToFile;
        }
    }
    return true;
}

void logSetUnitName(const char* name)
{
    size_t n = strnlen(name, 6);
    memset(channel.record + kUnitName, 0, 6);
    memcpy(channel.record + kUnitName, name, n);
}

namespace {

char* logLineBuffer() { return reinterpret_cast<char*>(channel.record + kText); }

} // namespace

void logFormatStamp(char out[9], int64_t seconds, int64_t microseconds)
{
    char wide[32];
    snprintf(wide, sizeof wide, "%4ld.%03ld", static_cast<long>(seconds % 10000),
             static_cast<long>(microseconds / 1000));
    memcpy(out, wide, 8);
    out[8] = 0;
}

namespace {

void logEmit(char level)
{
    channel.record[kText + kLogTextCapacity - 1] = 0;
    if (channel.tag == 0)
        return;
    TimeValue now = clockWallNow();
    logRingPush(channel.ring, level, now.seconds * 1000 + now.microseconds / 1000, logLineBuffer());
    if (channel.capture)
        channel.capture(level, logLineBuffer());
    if (channel.outputs == 0)
        return;
    channel.record[kLevel] = static_cast<uint8_t>(level);
    size_t length = strlen(logLineBuffer());

    logFormatStamp(reinterpret_cast<char*>(channel.record + kStamp), now.seconds, now.microseconds);

    const uint8_t* line = channel.record + kStamp;
    size_t lineLength = kLineHeader + length;
    // Results are not checked: a failed output loses the line for that output only.
    if (channel.outputs & LogToMulticast)
        mcastSend(channel.endpoint, line, lineLength);
    if (channel.outputs & LogToStdout)
        ioWriteAll(STDOUT_FILENO, channel.record + kLevel, 2 + length);
    if ((channel.outputs & LogToFile) && channel.fileBytes + lineLength > kLogFileLimit)
        rotateLogFile();
    if (channel.outputs & LogToFile) {
        ioWriteAll(channel.fileDescriptor, line, lineLength);
        channel.fileBytes += static_cast<uint32_t>(lineLength);
    }
    if (channel.outputs & LogToStderr)
        ioWriteAll(STDERR_FILENO, channel.record + kLevel, 2 + length);
}

} // namespace

void logText(char level, const char* head, const char* text)
{
    if (channel.tag == 0)
        return;
    // As the formatter cuts: at most the capacity less the terminator.
    char* out = logLineBuffer();
    size_t used = 0;
    for (const char* piece : {head, text, "\n"}) {
        size_t n = strnlen(piece, kLogTextCapacity - 1 - used);
        memcpy(out + used, piece, n);
        used += n;
    }
    out[used] = 0;
    logEmit(level);
}

void logLine(char level, const char* format, ...)
{
    // Composed whatever outputs are open: the ring of recent lines takes every one.
    if (channel.tag == 0)
        return;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(logLineBuffer(), kLogTextCapacity, format, arguments);
    va_end(arguments);
    logEmit(level);
}
