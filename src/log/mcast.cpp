#include "log/mcast.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

int mcastOpen(McastEndpoint& endpoint, const char* groupText, uint16_t port, int role,
              uint32_t interfaceAddress)
{
    endpoint.descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (endpoint.descriptor < 1) {
        if (endpoint.descriptor == 0)
            close(0);
        endpoint.descriptor = 0;
        return 0;
    }

    endpoint.localAddress.sin_family = AF_INET;
    endpoint.localAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    endpoint.localAddress.sin_port = htons(port);

    int reuse = 1;
    setsockopt(endpoint.descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    setsockopt(endpoint.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    unsigned char loop = 0;
    setsockopt(endpoint.descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    endpoint.groupAddress.sin_family = AF_INET;
    endpoint.groupAddress.sin_addr.s_addr = inet_addr(groupText);
    endpoint.groupAddress.sin_port = htons(port);

    if (role == kMcastReceiver) {
        if (bind(endpoint.descriptor, reinterpret_cast<sockaddr*>(&endpoint.localAddress),
                 sizeof endpoint.localAddress) < 0) {
            fputs("MCast bind is failed\n", stderr);
            mcastClose(endpoint);
            return 0;
        }
        endpoint.membership.imr_multiaddr = endpoint.groupAddress.sin_addr;
        endpoint.membership.imr_interface.s_addr = interfaceAddress;
        if (setsockopt(endpoint.descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &endpoint.membership,
                       sizeof endpoint.membership) < 0) {
            fputs("MCast add membership is failed\n", stderr);
            mcastClose(endpoint);
            return 0;
        }
    }
    return endpoint.descriptor;
}

ssize_t mcastSend(McastEndpoint& endpoint, const void* bytes, size_t count)
{
    return sendto(endpoint.descriptor, bytes, count, MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&endpoint.groupAddress),
                  sizeof endpoint.groupAddress);
}

ssize_t mcastReceive(McastEndpoint& endpoint, void* buffer, size_t capacity)
{
    // Only called when the poll said readable; never wait here all the same.
    return recvfrom(endpoint.descriptor, buffer, capacity, MSG_DONTWAIT, nullptr, nullptr);
}

void mcastClose(McastEndpoint& endpoint)
{
    if (endpoint.descriptor > 0) {
        shutdown(endpoint.descriptor, SHUT_RDWR);
        close(endpoint.descriptor);
    }
    memset(&endpoint, 0, sizeof endpoint);
}
