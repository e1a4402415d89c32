// Stand-ins for what network administration asks of the system: a command
// runner that records argument vectors, interfaces and switch ports with
// chosen answers, a scratch folder, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "log/log_channel.h"
#include "netadmin/net_platform.h"
#include "netadmin/run_command.h"

namespace fakes {

// Each program started, as its arguments joined by '|', with " &" behind a
// background one. A program ends at once unless holdPrograms is set; then
// it runs until finish() ends it. A program named in failToStart does not start.
inline std::vector<std::string> commands;
inline bool holdPrograms = false;
inline std::string failToStart;
inline std::map<pid_t, bool> programs; // pid: still running
inline std::vector<pid_t> killed;
inline bool killEnds = true; // false: a killed program stays until finish()
inline std::vector<pid_t> endChecks; // every pid the queue asked about
inline pid_t nextPid = 1000;

inline pid_t startProgram(const char* const* argv, CommandMode mode)
{
    if (!failToStart.empty() && failToStart == argv[0])
        return -1;
    std::string line;
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        if (i > 0)
            line += '|';
        line += argv[i];
    }
    if (mode == CommandMode::Background)
        line += " &";
    commands.push_back(line);
    pid_t pid = nextPid++;
    programs[pid] = holdPrograms;
    return pid;
}

inline bool programEnded(pid_t pid)
{
    endChecks.push_back(pid);
    auto found = programs.find(pid);
    return found == programs.end() || !found->second;
}

inline void killProgram(pid_t pid)
{
    killed.push_back(pid);
    if (killEnds)
        programs[pid] = false;
}

inline int noWatch(pid_t) { return -1; }

// The program started as the nth (from 0) ends.
inline void finish(size_t nth) { programs[static_cast<pid_t>(1000 + nth)] = false; }

// Every emitted log line as level and text.
inline std::vector<std::string> logLines;
inline void captureLog(char level, const char* text) { logLines.push_back(std::string(1, level) + text); }

struct Interface {
    bool hasAddress = true;
    uint32_t ip = 0; // network byte order
    bool hasNetmask = true;
    uint32_t mask = 0;
};
inline std::map<std::string, Interface> interfaces;

// Answers of a switch port's status register, one per read; a missing
// answer reads as a failure.
struct RegisterAnswer {
    bool ok;
    uint16_t value;
};
inline std::map<std::string, std::deque<RegisterAnswer>> registerAnswers;
struct RegisterRead {
    std::string interfaceName;
    uint16_t phy;
    uint16_t reg;
};
inline std::vector<RegisterRead> registerReads;

inline int socketsOpen = 0;
inline int socketsOpened = 0;
inline bool socketFails = false;
constexpr int kFakeSocket = 77;

inline uint32_t address(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline int openSocket()
{
    if (socketFails) {
        errno = EMFILE;
        return -1;
    }
    socketsOpen += 1;
    socketsOpened += 1;
    return kFakeSocket;
}

inline void closeSocket(int fd)
{
    EXPECT_EQ(fd, kFakeSocket);
    socketsOpen -= 1;
}

inline void putAddress(sockaddr& field, uint32_t ip)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = ip;
    memcpy(&field, &in, sizeof in);
}

inline int interfaceRequest(int fd, unsigned long request, ifreq* data)
{
    EXPECT_EQ(fd, kFakeSocket);
    std::string name(data->ifr_name, strnlen(data->ifr_name, IFNAMSIZ));
    if (request == SIOCGMIIREG) {
        mii_ioctl_data mii{};
        memcpy(&mii, &data->ifr_ifru, sizeof mii);
        registerReads.push_back({name, mii.phy_id, mii.reg_num});
        auto& answers = registerAnswers[name];
        if (answers.empty() || !answers.front().ok) {
            if (!answers.empty())
                answers.pop_front();
            errno = EOPNOTSUPP;
            return -1;
        }
        mii.val_out = answers.front().value;
        answers.pop_front();
        memcpy(&data->ifr_ifru, &mii, sizeof mii);
        return 0;
    }
    auto found = interfaces.find(name);
    if (found == interfaces.end()) {
        errno = ENODEV;
        return -1;
    }
    const Interface& i = found->second;
    if (request == SIOCGIFADDR && i.hasAddress) {
        putAddress(data->ifr_addr, i.ip);
        return 0;
    }
    if (request == SIOCGIFNETMASK && i.hasNetmask) {
        putAddress(data->ifr_netmask, i.mask);
        return 0;
    }
    errno = EADDRNOTAVAIL;
    return -1;
}

// A folder of its own under the system's temporary folder, removed at the end.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder()
    {
        char pattern[] = "/tmp/netadmin-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "";
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string file(const char* name) const { return (path / name).string(); }
    void write(const char* name, const std::string& content) const { std::ofstream(path / name) << content; }
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Installs every stand-in and resets what they recorded; puts the system's
// own back at the end.
struct Installed {
    Installed()
    {
        commands.clear();
        holdPrograms = false;
        failToStart.clear();
        programs.clear();
        killed.clear();
        killEnds = true;
        endChecks.clear();
        nextPid = 1000;
        logLines.clear();
        interfaces.clear();
        registerAnswers.clear();
        registerReads.clear();
        socketsOpen = 0;
        socketsOpened = 0;
        socketFails = false;
        commandReset();
        commandRunner() = CommandRunner{startProgram, programEnded, killProgram, noWatch};
        NetPlatform& p = netPlatform();
        p.openSocket = openSocket;
        p.interfaceRequest = interfaceRequest;
        p.closeSocket = closeSocket;
        p.routeTablePath = "/nonexistent/route";
        p.macAddressPath = "/nonexistent/address";
        logReset();
        logOpen(0, 'T');
        logChannel().capture = captureLog;
    }
    ~Installed()
    {
        commandReset();
        commandRunnerRestore();
        netPlatformRestore();
        logReset();
    }
};

} // namespace fakes
