/*
 * Holds the one NetPlatform table that interface queries go through; it starts as the real socket
 * calls and system files, a test may overwrite it through netPlatform(), and netPlatformRestore()
 * puts the system back.
 */
#include "netadmin/net_platform.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int openDatagramSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int requestOnSocket(int socket, unsigned long request, ifreq* data) { return ioctl(socket, request, data); }

void closeDatagramSocket(int socket) { close(socket); }

constexpr NetPlatform kSystem{
    openDatagramSocket, requestOnSocket, closeDatagramSocket, "/proc/net/route", "/sys/class/net/eth0/address",
};

NetPlatform platform = kSystem;

} // namespace

NetPlatform& netPlatform() { return platform; }

void netPlatformRestore() { platform = kSystem; }
