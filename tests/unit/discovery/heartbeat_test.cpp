#include "discovery/heartbeat.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/device_table.h"
#include "support/bytes.h"
#include "support/captured_log.h"
#include "support/rooms.h"

namespace {

// Tells one open socket from another even when the descriptor number is reused.
ino_t socketInode()
{
    struct stat info {};
    // Returns 0 when no socket is open or when fstat fails. Otherwise it returns the inode, which
    // changes when the socket is reopened even if the descriptor number is reused.
    return heartbeatSocketFd() > 0 && fstat(heartbeatSocketFd(), &info) == 0 ? info.st_ino : 0;
}

// inet_addr yields the address in network byte order, which is the form heartbeatConfigure is
// given.
uint32_t netOrder(const char* dotted) { return inet_addr(dotted); }

std::vector<int32_t> onlineRows;
void recordOnline(int32_t index, const DeviceEntry&, bool online)
{
    // Offline notices are dropped, so `onlineRows` lists only the rows that were written or
    // reported.
    if (online)
        onlineRows.push_back(index);
}

// A heartbeat as a peer sends it, with every field chosen by the test.
Bytes datagram(const std::string& name, const std::string& hostName, uint32_t ip, uint32_t mask,
               uint64_t mac = 0x0011220A0B0Dull, int64_t lengthField = -1)
{
    // The fixed part is 24 bytes. The magic sits at offset 0, the declared length at 4, the
    // address at 8, the mask at 12, and the MAC's low and high 32 bits at 16 and 20.
    Bytes out(24);
    // Writes least significant byte first.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, kHeartbeatMagic);
    // By default the length is 24 header bytes plus the two terminators plus both names. For "B"
    // and "bwkex-0a0b0d" that is 26 + 1 + 12 = 39. A non-negative `lengthField` overrides it so
    // that a test can declare a wrong length.
    put32(4, lengthField >= 0 ? static_cast<uint32_t>(lengthField)
                              : static_cast<uint32_t>(26 + name.size() + hostName.size()));
    put32(8, ip);
    put32(12, mask);
    put32(16, static_cast<uint32_t>(mac));
    put32(20, static_cast<uint32_t>(mac >> 32));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.insert(out.end(), hostName.begin(), hostName.end());
    out.push_back(0);
    return out;
}

class Heartbeat : public testing::Test {
protected:
    CapturedLog log;
    void SetUp() override
    {
        resetAllRooms();
        deviceTableInit(deviceTable());
        deviceTableSetObserver(deviceTable(), recordOnline);
        onlineRows.clear();
        log.clear();
    }
    void TearDown() override { resetAllRooms(); }
    // The unit at 192.168.1.10/24; the membership on an address this machine
    // lacks fails, which leaves the socket closed but the subnet known.
    void configureWorkedExample()
    {
        // Opening the socket fails at this address, and capturing stderr keeps that message out of
        // the test output.
        testing::internal::CaptureStderr();
        heartbeatConfigure("A", "bwkex-0a0b0c", netOrder("192.168.1.10"), netOrder("255.255.255.0"),
                           0x0011220A0B0Cull);
        testing::internal::GetCapturedStderr();
        // Clearing the log and the online rows leaves each test only the events it causes itself.
        log.clear();
        onlineRows.clear();
    }
};

TEST_F(Heartbeat, WorkedExampleDatagramBytes)
{
    testing::internal::CaptureStderr();
    heartbeatConfigure("A", "bwkex-0a0b0c", netOrder("192.168.1.10"), netOrder("255.255.255.0"), 0x0011220A0B0Cull);
    testing::internal::GetCapturedStderr();
    uint32_t length = 0;
    const uint8_t* out = heartbeatDatagram(length);
    // 26 + 1 for "A" + 12 for "bwkex-0a0b0c" gives 39.
    ASSERT_EQ(length, 39u);
    EXPECT_EQ(hex(bytesOf(out, 24)), "D4 0C 21 8A 27 00 00 00 0A 01 A8 C0 00 FF FF FF 0C 0B 0A 22 11 00 00 00");
    EXPECT_EQ(Bytes(out + 24, out + 39),
              (Bytes{'A', 0, 'b', 'w', 'k', 'e', 'x', '-', '0', 'a', '0', 'b', '0', 'c', 0}));
    EXPECT_TRUE(log.has("iMCAST Create A,bwkex-0a0b0c, ip c0a8010a, mask ffffff00, mac 11220a0b0c\n"));
    EXPECT_EQ(heartbeatLocalSubnet(), 0xC0A80100u);
    EXPECT_STREQ(deviceTableNameAt(deviceTable(), 0), "A");
    EXPECT_STREQ(deviceTableHostNameAt(deviceTable(), 0), "bwkex-0a0b0c");
    EXPECT_EQ(deviceTable().rows[0].ipAddress, 0xC0A8010Au);
    EXPECT_EQ(deviceTable().rows[0].macAddress, 0x0011220A0B0Cull);
    // Configuring writes row 0 and reports it exactly once.
    EXPECT_EQ(onlineRows, std::vector<int32_t>{0});
}

TEST_F(Heartbeat, NamesShapeTheDatagramAndAnEmptyHostNameSendsNothing)
{
    struct Case {
        const char* what;
        const char* name;
        const char* hostName;
        uint32_t ip;
        uint32_t length;
        uint32_t magic;
    } cases[] = {
        {"no unit name", "", "bwkex-0a0b0c", netOrder("127.0.0.1"), 26 + 12, kHeartbeatMagic},
        {"no host name", "A", "", netOrder("127.0.0.1"), 26 + 1, 0},
        {"no address", "A", "bwkex-0a0b0c", 0, 26 + 1 + 12, 0},
        {"names cut to 32", "0123456789012345678901234567890123", "bwkex-0a0b0c-0123456789012345678901",
         netOrder("127.0.0.1"), 26 + 32 + 32, kHeartbeatMagic},
    };
    for (const Case& c : cases) {
        heartbeatConfigure(c.name, c.hostName, c.ip, netOrder("255.0.0.0"), 0x0011220A0B0Cull);
        uint32_t length = 0;
        const uint8_t* out = heartbeatDatagram(length);
        EXPECT_EQ(length, c.length) << c.what;
        // The magic is read back least significant byte first, matching the order in which it was
        // written.
        uint32_t magic = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
        EXPECT_EQ(magic, c.magic) << c.what;
        size_t n = strnlen(c.name, 32);
        // Each name must end with a zero byte at its truncated length, and the host name must
        // start right after that terminator.
        EXPECT_EQ(out[24 + n], 0) << c.what;
        EXPECT_EQ(out[24 + n + 1 + strnlen(c.hostName, 32)], 0) << c.what;
    }
}

TEST_F(Heartbeat, ValidationBoundsOfTheReceivedDatagram)
{
    configureWorkedExample();
    const uint32_t ip = 0xC0A80107, mask = 0xFFFFFF00;
    Bytes badMagic = datagram("B", "bwkex-0a0b0d", ip, mask);
    badMagic[0] = 0;
    Bytes headerOnly = datagram("B", "h", ip, mask);
    headerOnly.resize(23);
    struct Case {
        const char* what;
        Bytes bytes;
        bool invalid;
        bool accepted;
    } cases[] = {
        {"well formed", datagram("B", "bwkex-0a0b0d", ip, mask), false, true},
        {"wrong magic", badMagic, true, false},
        {"length 24", datagram("B", "bwkex-0a0b0d", ip, mask, 0x0011220A0B0Dull, 24), true, false},
        {"length 25: no room for both names to end", datagram("", "", ip, mask, 0x0011220A0B0Dull, 25), true, false},
        {"length 26: two empty names", datagram("", "", ip, mask, 0x0011220A0B0Dull, 26), false, true},
        {"length 511", datagram("B", "bwkex-0a0b0d", ip, mask, 0x0011220A0B0Dull, 511), false, true},
        {"length 512", datagram("B", "bwkex-0a0b0d", ip, mask, 0x0011220A0B0Dull, 512), true, false},
        {"shorter than the fixed part", headerOnly, true, false},
        {"name of 32", datagram(std::string(32, 'n'), "bwkex-0a0b0d", ip, mask), false, true},
        {"name of 33", datagram(std::string(33, 'n'), "bwkex-0a0b0d", ip, mask), false, false},
        {"host name of 32", datagram("B", std::string(32, 'h'), ip, mask), false, true},
        {"host name of 33", datagram("B", std::string(33, 'h'), ip, mask), false, false},
        {"MAC 0", datagram("B", "bwkex-0a0b0d", ip, mask, 0), true, false},
    };
    for (const Case& c : cases) {
        // The global table is reset for each case, so a count of 3 means that this datagram alone
        // added row 2.
        deviceTable() = DeviceTable{};
        deviceTableInit(deviceTable());
        log.clear();
        heartbeatHandleDatagram(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(log.has("rReceived an invalid heartbeat multicast packet\n"), c.invalid) << c.what;
        EXPECT_EQ(deviceTableCount(deviceTable()) == 3, c.accepted) << c.what;
        // A datagram that is dropped for an over-long name must leave no log line at all.
        if (!c.invalid && !c.accepted) {
            EXPECT_TRUE(CapturedLog::lines().empty()) << c.what << ": dropped without a word";
        }
    }
}

TEST_F(Heartbeat, BothNamesMustEndWithinTheBytesDeclaredAndReceived)
{
    configureWorkedExample();
    const uint32_t ip = 0xC0A80107, mask = 0xFFFFFF00;
    Bytes longName = datagram(std::string(40, 'B'), "bwkex-0a0b0d", ip, mask);
    Bytes trailing = datagram("D", "bwkex-0a0b0f", ip, mask);
    trailing.insert(trailing.end(), {'z', 'z', 0});
    struct Case {
        const char* what;
        Bytes bytes;
        size_t received;
        bool valid;
        const char* hostName; // the row written, when valid
    } cases[] = {
        {"the name's end never arrived", longName, 25, false, nullptr},
        {"exactly the fixed part and nothing more", datagram("B", "bwkex-0a0b0d", ip, mask, 0x0011220A0B0Dull, 40),
         24, false, nullptr},
        {"the host name's end lies beyond the declared length",
         datagram("C", "bwkex-0a0b0e", ip, mask, 0x0011220A0B0Eull, 30), 39, false, nullptr},
        {"the host name's end never arrived", datagram("C", "bwkex-0a0b0e", ip, mask, 0x0011220A0B0Eull), 37, false,
         nullptr},
        {"bytes behind the declared length are not read", trailing, trailing.size(), true, "bwkex-0a0b0f"},
    };
    for (const Case& c : cases) {
        deviceTable() = DeviceTable{};
        deviceTableInit(deviceTable());
        log.clear();
        // The bytes that did not arrive are not there to be read.
        std::vector<uint8_t> arrived(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.received));
        heartbeatHandleDatagram(arrived.data(), arrived.size());
        EXPECT_EQ(log.has("rReceived an invalid heartbeat multicast packet\n"), !c.valid) << c.what;
        EXPECT_EQ(deviceTableCount(deviceTable()), c.valid ? 3 : 2) << c.what;
        if (c.valid) {
            EXPECT_STREQ(deviceTableHostNameAt(deviceTable(), 2), c.hostName) << c.what;
        }
    }
}

TEST_F(Heartbeat, OnlyTheOwnSubnetIsHeard)
{
    Bytes peer = datagram("B", "bwkex-0a0b0d", 0xC0A80107, 0xFFFFFF00);
    // With no configured address, every heartbeat is ignored and the reason is logged.
    heartbeatHandleDatagram(peer.data(), peer.size());
    EXPECT_EQ(CapturedLog::lines(), std::vector<std::string>{"iHeartbeat ignored because local subnet unknown\n"});

    configureWorkedExample();
    struct Case {
        const char* what;
        uint32_t ip;
        uint32_t mask;
        const char* line; // nullptr: heard
    } cases[] = {
        {"other subnet", 0xC0A80207, 0xFFFFFF00,
         "iHeartbeat ignored because the source's subnet 0xc0a80200 is not same as local subnet 0xc0a80100\n"},
        {"same address, wider mask", 0xC0A80107, 0xFFFF0000,
         "iHeartbeat ignored because the source's subnet 0xc0a80000 is not same as local subnet 0xc0a80100\n"},
        {"same subnet", 0xC0A80107, 0xFFFFFF00, nullptr},
    };
    for (const Case& c : cases) {
        log.clear();
        onlineRows.clear();
        Bytes bytes = datagram("B", "bwkex-0a0b0d", c.ip, c.mask);
        heartbeatHandleDatagram(bytes.data(), bytes.size());
        if (c.line) {
            EXPECT_EQ(CapturedLog::lines(), std::vector<std::string>{c.line}) << c.what;
            EXPECT_TRUE(onlineRows.empty()) << c.what;
        } else {
            EXPECT_EQ(onlineRows, std::vector<int32_t>{2}) << c.what;
            EXPECT_EQ(deviceTable().rows[2].ipAddress, c.ip) << c.what;
        }
    }
}

TEST_F(Heartbeat, SocketFollowsTheAddressAndNetmask)
{
    const uint64_t mac = 0x0011220A0B0Cull;
    // Without an address there is no socket and no subnet.
    heartbeatConfigure("A", "bwkex-0a0b0c", 0, 0, mac);
    EXPECT_EQ(heartbeatSocketFd(), -1);
    EXPECT_EQ(heartbeatLocalSubnet(), 0u);

    onlineRows.clear();
    // A new subnet opens the socket and reports row 0 again.
    heartbeatConfigure("A", "bwkex-0a0b0c", netOrder("127.0.0.1"), netOrder("255.0.0.0"), mac);
    ino_t socketId = socketInode();
    ASSERT_NE(socketId, 0u);
    EXPECT_EQ(onlineRows, std::vector<int32_t>{0}) << "a new subnet re-reports row 0";

    heartbeatConfigure("Renamed", "bwkex-0a0b0c", netOrder("127.0.0.1"), netOrder("255.0.0.0"), mac);
    EXPECT_EQ(socketInode(), socketId) << "a new name leaves the socket alone";

    onlineRows.clear();
    PollHandle before = heartbeatPollHandle();
    // Narrowing the mask to /32 changes the subnet to 0x7F000001. That reopens the socket, changes
    // the poll handle and reports row 0 again.
    heartbeatConfigure("Renamed", "bwkex-0a0b0c", netOrder("127.0.0.1"), netOrder("255.255.255.255"), mac);
    EXPECT_NE(socketInode(), 0u);
    EXPECT_NE(socketInode(), socketId) << "a netmask change opens the socket again";
    EXPECT_FALSE(ioSameHandle(heartbeatPollHandle(), before)) << "the loop tells the new socket from the old "
                                                                 "even under the same descriptor number";
    EXPECT_EQ(onlineRows, std::vector<int32_t>{0}) << "and forces row 0 out again";
    EXPECT_EQ(heartbeatLocalSubnet(), 0x7F000001u);

    // Clearing the address closes the socket and zeroes row 0's address.
    heartbeatConfigure("Renamed", "bwkex-0a0b0c", 0, 0, mac);
    EXPECT_EQ(heartbeatSocketFd(), -1);
    EXPECT_EQ(heartbeatLocalSubnet(), 0u);
    EXPECT_EQ(deviceTable().rows[0].ipAddress, 0u);
}

TEST_F(Heartbeat, DatagramFromTheGroupReachesTheTable)
{
    heartbeatConfigure("A", "bwkex-0a0b0c", netOrder("127.0.0.1"), netOrder("255.0.0.0"), 0x0011220A0B0Cull);
    ASSERT_GT(heartbeatSocketFd(), 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loopback{netOrder("127.0.0.1")};
    // The sender uses the loopback interface with multicast loop enabled, so the datagram sent to
    // the group comes back to this host's heartbeat socket.
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    unsigned char loop = 1;
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kHeartbeatPort);
    group.sin_addr.s_addr = inet_addr(kHeartbeatGroup);
    Bytes peer = datagram("B", "bwkex-0a0b0d", 0x7F000002, 0xFF000000);
    ASSERT_EQ(sendto(sender, peer.data(), peer.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(peer.size()));
    close(sender);

    pollfd watch{heartbeatSocketFd(), POLLIN, 0};
    // The test waits up to two seconds for the datagram, then reads it once through the module.
    ASSERT_EQ(poll(&watch, 1, 2000), 1);
    heartbeatReceive();
    EXPECT_EQ(deviceTableFindByHostName(deviceTable(), "bwkex-0a0b0d"), 2);
    EXPECT_STREQ(deviceTableNameAt(deviceTable(), 2), "B");
}

// A network namespace of this process's own with its loopback up, where
// nobody else holds the heartbeat port; false where none can be made.
bool ownNetworkWithLoopback()
{
    // unshare needs privilege and fails without it. A new namespace starts with its loopback
    // interface down, so the interface is set up here.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int handle = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(handle, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(handle, SIOCSIFFLAGS, &request) == 0;
    close(handle);
    return up;
}

bool networkNamespacesWork()
{
    // The probe runs in a child process, so the test process itself stays in its original
    // namespace.
    pid_t child = fork();
    if (child == 0)
        _exit(ownNetworkWithLoopback() ? 0 : 1);
    int status = 1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The exit status says which expectation failed first; 0 when all held.
int openingRetriedUntilItWorks()
{
    if (!ownNetworkWithLoopback())
        return 1;
    // The port taken without address reuse: the heartbeat socket cannot bind.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(kHeartbeatPort);
    if (bind(holder, reinterpret_cast<sockaddr*>(&port), sizeof port) != 0)
        return 2;
    // What the heartbeat writes to standard error, kept aside.
    FILE* errors = tmpfile();
    fflush(stderr);
    if (errors == nullptr || dup2(fileno(errors), STDERR_FILENO) < 0)
        return 7;
    heartbeatConfigure("A", "bwkex-0a0b0c", inet_addr("127.0.0.1"), inet_addr("255.0.0.0"), 0x0011220A0B0Cull);
    if (heartbeatSocketFd() != -1)
        return 3;
    // Each send retries the open. With the port still held, every attempt fails.
    for (int second = 0; second < 3; ++second)
        heartbeatSend();
    if (heartbeatSocketFd() != -1)
        return 4;
    uint32_t before = heartbeatPollHandle().opening;
    close(holder);
    // Once the holder is closed, the next send opens the socket. The single stderr line then shows
    // that four failed attempts were reported only once.
    heartbeatSend();
    fflush(stderr);
    char lines[256] = {};
    rewind(errors);
    size_t got = fread(lines, 1, sizeof lines - 1, errors);
    lines[got] = 0;
    if (heartbeatSocketFd() <= 0 || heartbeatPollHandle().opening == before)
        return 5;
    if (std::string(lines) != "MCast bind is failed\n")
        return 6;
    return 0;
}

TEST_F(Heartbeat, ASocketThatFailsToOpenIsTriedEachSecondAndToldOnce)
{
    if (!networkNamespacesWork())
        GTEST_SKIP() << "no network namespace of its own for the test here (needs root)";
    // The death-test child takes the namespace change and the stderr redirection with it, so the
    // rest of the suite is unaffected.
    EXPECT_EXIT(_exit(openingRetriedUntilItWorks()), testing::ExitedWithCode(0), "");
}

TEST_F(Heartbeat, EachFailureOfOpeningIsToldOnceAndAgainAtANewAddress)
{
    // No interface has these addresses, so the group cannot be joined on them.
    testing::internal::CaptureStderr();
    heartbeatConfigure("A", "bwkex-0a0b0c", inet_addr("203.0.113.77"), inet_addr("255.255.255.0"), 0x0011220A0B0Cull);
    for (int second = 0; second < 3; ++second)
        heartbeatSend();
    // The failed open at configure and three failed retries print a single line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MCast add membership is failed\n");
    EXPECT_EQ(heartbeatSocketFd(), -1);

    testing::internal::CaptureStderr();
    // A new address starts a new failure, which is reported once more.
    heartbeatConfigure("A", "bwkex-0a0b0c", inet_addr("203.0.113.78"), inet_addr("255.255.255.0"), 0x0011220A0B0Cull);
    heartbeatSend();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MCast add membership is failed\n")
        << "a new address is a new start";

    testing::internal::CaptureStderr();
    // With address 0 no open is attempted, so nothing is printed.
    heartbeatConfigure("A", "bwkex-0a0b0c", 0, 0, 0x0011220A0B0Cull);
    heartbeatSend();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "without an address there is nothing to open";
}

} // namespace
