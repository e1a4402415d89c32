// A pseudo-terminal pair standing in for the serial line: the daemon's side
// opens the slave by path, the test plays the host on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string slavePath;

    PtyPair()
    {
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            slavePath = name;
            termios raw{};
            tcgetattr(master, &raw);
            cfmakeraw(&raw);
            tcsetattr(master, TCSANOW, &raw);
            tcgetattr(slave, &raw);
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
        }
    }
    ~PtyPair()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    bool ok() const { return master >= 0; }
    void hostWrite(const std::vector<uint8_t>& bytes) const
    {
        ssize_t n = write(master, bytes.data(), bytes.size());
        (void)n;
    }
    // What the daemon wrote, waiting up to timeoutMs for the first byte.
    std::vector<uint8_t> hostRead(int timeoutMs = 1000) const
    {
        std::vector<uint8_t> out;
        pollfd watch{master, POLLIN, 0};
        while (poll(&watch, 1, out.empty() ? timeoutMs : 50) > 0) {
            uint8_t chunk[512];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0)
                break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }
};
