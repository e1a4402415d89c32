// What network administration asks of the operating system about interfaces:
// the socket that carries the interface and MII register requests, the
// requests themselves, and the two system files read. One table, so that a
// test can play interfaces with chosen addresses, switch ports with chosen
// link states and files from a fixture folder.
#pragma once

#include <net/if.h>

struct NetPlatform {
    // An IPv4 datagram socket used only as the handle for the requests; -1 with errno set on failure.
    int (*openSocket)();
    // SIOCGIFADDR, SIOCGIFNETMASK or SIOCGMIIREG on the interface named in the request; 0, or -1 with errno set.
    int (*interfaceRequest)(int socket, unsigned long request, ifreq* data);
    void (*closeSocket)(int socket);
    const char* routeTablePath; // "/proc/net/route"
    const char* macAddressPath; // "/sys/class/net/eth0/address"
};

NetPlatform& netPlatform();

// Test hooks: exported for the tests; no other room calls these.
void netPlatformRestore();
