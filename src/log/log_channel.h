// The process-wide diagnostic log. A line is composed in the channel's line
// buffer and emitted, stamped, to every open output: a multicast group on the
// LAN, standard output, a file in /tmp and standard error; and, whatever
// outputs are open, to the ring of recent lines that the web API shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/log_ring.h"
#include "log/mcast.h"

enum LogOutput : uint32_t {
    LogToMulticast = 1,
    LogToStdout = 2,
    LogToFile = 4,
    LogToStderr = 8,
};

constexpr size_t kLogRecordSize = 1024;
constexpr size_t kLogTextCapacity = 1004; // 1003 characters and a zero
constexpr const char* kLogGroup = "225.168.0.66";
constexpr uint16_t kLogPort = 63212;
constexpr const char* kLogPathTemplate = "/tmp/.kex480.log";
// /tmp is the board's RAM: the file keeps at most this many bytes, and the
// lines before them in one older copy beside it (its name and ".1"), so the
// log never takes more than twice this.
constexpr uint32_t kLogFileLimit = 256 * 1024;
constexpr const char* kLogOlderSuffix = ".1";
// The environment setting that chooses the outputs at start: a
// comma-separated subset of these words.
constexpr const char* kLogSetting = "FORWARDER_LOG";

struct LogChannel {
    uint8_t record[kLogRecordSize];
    uint32_t outputs;
    char tag; // 0: logging is off
    int fileDescriptor = -1; // -1 while no file is open
    char filePath[32];
    uint32_t fileBytes; // written to the file since it was opened
    McastEndpoint endpoint;
    LogRing ring;
    // Test hook: sees every emitted line, whatever outputs are open.
    void (*capture)(char level, const char* text);
};

// Opens the outputs given with the tag given (0 turns logging off); false,
// opening nothing, when one of them is open already.
bool logOpen(uint32_t outputs, char tag);
void logSetUnitName(const char* name);

// The outputs a FORWARDER_LOG value names: "mcast", "file", "stdout" and
// "stderr", separated by commas (spaces around a word are allowed). An
// empty or missing value names none. False for any other word, with
// outputs 0 and the offending word in bad (cut to fit).
bool logParseOutputs(const char* text, uint32_t& outputs, char* bad, size_t badSize);

// The recent lines, for the web API.
const LogRing& logRing();

// When the log is on: the text (callers end it with "\n"), composed in the
// channel's line buffer and emitted, stamped, to every open output.
void logLine(char level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The line logLine(level, "<head>%s\n", text) writes, byte for byte, put
// together by copying: the web front end writes two such lines for every
// request, and the formatter was a tenth of the instructions the daemon
// itself runs for a page.
void logText(char level, const char* head, const char* text);

// Test hooks: exported for the tests; no other room calls these.
LogChannel& logChannel();
// Back to the state before the first logOpen.
void logReset();
// The 8-character stamp of an emitted line: seconds modulo 10000 right-aligned
// in four places, a point, and the milliseconds in three digits.
void logFormatStamp(char out[9], int64_t seconds, int64_t microseconds);
