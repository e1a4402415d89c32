// The process-wide diagnostic log. A line is composed in the channel's line
// buffer and emitted, stamped, to every open output: a multicast group on the
// LAN, standard output, a file in /tmp and standard error.
#pragma once

#include <cstddef>
#include <cstdint>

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

struct LogChannel {
    uint8_t record[kLogRecordSize];
    uint32_t outputs;
    char tag; // 0: logging is off
    int fileDescriptor = -1; // -1 while no file is open
    McastEndpoint endpoint;
    // Test hook: sees every emitted line, whatever outputs are open.
    void (*capture)(char level, const char* text);
};

// Opens the outputs given with the tag given (0 turns logging off); false,
// opening nothing, when one of them is open already.
bool logOpen(uint32_t outputs, char tag);
void logSetUnitName(const char* name);

// When the log is on: the text (callers end it with "\n"), composed in the
// channel's line buffer and emitted, stamped, to every open output.
void logLine(char level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test hooks: exported for the tests; no other room calls these.
LogChannel& logChannel();
// Back to the state before the first logOpen.
void logReset();
// The 8-character stamp of an emitted line: seconds modulo 10000 right-aligned
// in four places, a point, and the milliseconds in three digits.
void logFormatStamp(char out[9], int64_t seconds, int64_t microseconds);
