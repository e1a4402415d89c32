// UDP multicast endpoints, shared by the diagnostic log (sender) and the
// heartbeat discovery (sender and receiver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

struct McastEndpoint {
    int descriptor;           // 0 when cleared
    sockaddr_in groupAddress; // destination of every send
    sockaddr_in localAddress; // what a receiver binds to
    ip_mreq membership;       // group and local interface address
};

constexpr int kMcastReceiver = 1;

// Opens a UDP socket for the group; role kMcastReceiver also binds it to the
// port and joins the group. interfaceAddress is in network byte order (0 for
// the default interface). Returns the descriptor, or 0 on failure.
int mcastOpen(McastEndpoint& endpoint, const char* groupText, uint16_t port, int role,
              uint32_t interfaceAddress);
ssize_t mcastSend(McastEndpoint& endpoint, const void* bytes, size_t count);
ssize_t mcastReceive(McastEndpoint& endpoint, void* buffer, size_t capacity);
void mcastClose(McastEndpoint& endpoint);
