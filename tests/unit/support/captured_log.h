// Sees every line the log channel emits while a test runs, with its level
// in front ("iOpen serial port - ok\n").
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "log/log_channel.h"

struct CapturedLog {
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }
    static void capture(char level, const char* text) { lines().push_back(std::string(1, level) + text); }

    CapturedLog()
    {
        logReset();
        logOpen(0, 'F');
        lines().clear();
        logChannel().capture = capture;
    }
    ~CapturedLog() { logReset(); }

    bool has(const std::string& line) const
    {
        return std::find(lines().begin(), lines().end(), line) != lines().end();
    }
    // Lines that begin with prefix (level included).
    size_t countStartingWith(const std::string& prefix) const
    {
        return static_cast<size_t>(std::count_if(lines().begin(), lines().end(), [&](const std::string& line) {
            return line.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    void clear() { lines().clear(); }
};
