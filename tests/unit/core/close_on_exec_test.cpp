// Every descriptor the daemon holds is closed on exec: a program it starts
// (the DHCP client left running, the account tools) must hold neither the
// serial line nor a port, or a restarted daemon could not open them again.
// Each row opens one of them through its room's own code and looks at every
// descriptor that came with it, those the libraries open on its behalf
// included.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/mii.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "hostlink/serial_port.h"
#include "log/log_channel.h"
#include "netadmin/net_platform.h"
#include "netadmin/network_config.h"
#include "netadmin/switch_poll.h"
#include "peer/zmq_transport.h"
#include "support/fcgi_client.h"
#include "support/peer_socket.h"
#include "support/pty_pair.h"
#include "support/rooms.h"
#include "web/web_front.h"

namespace {

// An open descriptor as it stands at one moment: its descriptor flags (-1
// for one a library's thread closed meanwhile) and what it is.
struct Descriptor {
    int flags;
    std::string what;
};

// The process's open descriptors.
std::map<int, Descriptor> openDescriptors()
{
    std::map<int, Descriptor> out;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return out;
    for (dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        int fd = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(folder))
            continue;
        char target[256] = {};
        ssize_t n = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
        out[fd] = Descriptor{fcntl(fd, F_GETFD), n > 0 ? target : "?"};
    }
    closedir(folder);
    return out;
}

// What a row holds open: the descriptor its room names (kLibrarysOwn for
// ZeroMQ, which names none) and every descriptor open meanwhile.
constexpr int kLibrarysOwn = -2;
struct Held {
    int named = -1;
    std::map<int, Descriptor> open;
};

// The address query holds its socket only inside the call: the descriptors
// are looked at while the interface requests are made.
Held whileQuerying;
int watchingRequest(int socket, unsigned long request, ifreq* data)
{
    if (whileQuerying.named == -1)
        whileQuerying = Held{socket, openDescriptors()};
    return ioctl(socket, request, data);
}

// A board with the switch: the probe of lan1's status register answers.
int switchAnswers(int, unsigned long, ifreq* data)
{
    mii_ioctl_data registers{};
    registers.val_out = 0;
    memcpy(&data->ifr_ifru, &registers, sizeof registers);
    return 0;
}

ssize_t hostTakesIt(uint8_t* message) { return envelopePacketLength(message); }

constexpr char kLogTag = 'C'; // a log file of this test's own: /tmp/Ckex480.log

class CloseOnExec : public testing::Test {
protected:
    PtyPair pty;
    int serialFd = -1;
    uint16_t webPort = 0;
    fcgi::Client browser;

    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        resetAllRooms();
        logReset();
    }
    void TearDown() override
    {
        serialClose();
        switchPollClose();
        netPlatformRestore();
        resetAllRooms();
        logReset();
        unlink("/tmp/Ckex480.log");
    }
};

TEST_F(CloseOnExec, EveryDescriptorTheDaemonOpensIsClosedOnExec)
{
    // In order: the accepted connection comes to the listening socket of the row before.
    struct Case {
        const char* what;
        std::function<void()> before; // what the row needs, opened outside its look
        std::function<Held()> open;
    } cases[] = {
        {"the serial line", nullptr,
         [&] {
             serialFd = serialOpen(pty.slavePath.c_str());
             return Held{serialFd, openDescriptors()};
         }},
        {"the FastCGI listening socket", nullptr,
         [&] {
             std::string printed;
             webPort = fcgi::frontEndOnFreePort(printed);
             webSetHostWriter(hostTakesIt);
             return Held{webSocket(), openDescriptors()};
         }},
        {"an accepted FastCGI connection",
         [&] {
             ASSERT_TRUE(browser.connectTo(webPort));
             ASSERT_TRUE(browser.send("/brambleworks/tmcode"));
             browser.listen();
         },
         [&] {
             webAccept();
             return Held{webFront().request.ipcFd, openDescriptors()};
         }},
        {"the heartbeat socket", [&] { deviceTableInit(deviceTable()); },
         [&] {
             heartbeatConfigure("A", "bwkex-0a0b0c", inet_addr("127.0.0.1"), inet_addr("255.0.0.0"), 0x0011220A0B0Cull);
             return Held{heartbeatSocketFd(), openDescriptors()};
         }},
        {"the log's multicast socket", nullptr,
         [&] {
             logOpen(LogToMulticast, kLogTag);
             return Held{logChannel().endpoint.descriptor, openDescriptors()};
         }},
        {"the log file", nullptr,
         [&] {
             logOpen(LogToFile, kLogTag);
             return Held{logChannel().fileDescriptor, openDescriptors()};
         }},
        {"the address query's socket", [&] { netPlatform().interfaceRequest = watchingRequest; },
         [&] {
             whileQuerying = Held{};
             char ip[16], mask[16];
             uint32_t address = 0, netmask = 0;
             networkReadInterface("lo", ip, mask, address, netmask);
             return whileQuerying;
         }},
        {"the switch poll's socket", [&] { netPlatform().interfaceRequest = switchAnswers; },
         [&] {
             switchPollInit();
             return Held{switchPoller().socket, openDescriptors()};
         }},
        {"ZeroMQ's own: context, server and a connected request socket", [&] { zmqSetPort("*"); },
         [&] {
             zmqOpenServer();
             zmqSetPort(std::to_string(zmqBoundServerPort()).c_str());
             zmqClientOpen(2, 0x7F000001);
             const uint8_t request[] = {'B', 'W', 3};
             zmqClientSend(2, request, sizeof request);
             // Both ends of the connection are open once the request is in.
             readable(zmqServerSocket());
             return Held{kLibrarysOwn, openDescriptors()};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before)
            c.before();
        ASSERT_FALSE(HasFatalFailure());
        std::map<int, Descriptor> before = openDescriptors();
        Held held = c.open();
        std::map<int, Descriptor> fresh;
        for (const auto& [fd, d] : held.open) {
            if (before.count(fd) == 0)
                fresh[fd] = d;
        }
        ASSERT_FALSE(fresh.empty()) << "the row opened nothing";
        if (held.named != kLibrarysOwn) {
            EXPECT_EQ(fresh.count(held.named), 1u) << "the room's descriptor " << held.named << " is a new one";
        }
        for (const auto& [fd, d] : fresh) {
            if (d.flags == -1)
                continue; // a library's own, closed meanwhile
            EXPECT_TRUE(d.flags & FD_CLOEXEC) << "descriptor " << fd << " (" << d.what
                                              << ") would be left to every program started";
        }
    }
}

} // namespace
