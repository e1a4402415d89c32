/*
 * Opens an IPv4 UDP socket for one multicast group and sends to it, receives from it or closes it,
 * all without blocking. A sender only sets its options, while a receiver also binds the port and
 * joins the group. The kind of failure is kept in the endpoint, and mcastFailureLine turns it into
 * a log line.
 */
#include "log/mcast.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// interfaceAddress goes straight into s_addr, so it is in network byte order, and 0 leaves the
// choice of interface to the system. The function returns the descriptor, or -1.
int mcastOpen(McastEndpoint& endpoint, const char* groupText, uint16_t port, McastRole role,
              uint32_t interfaceAddress)
{
    endpoint.failure = McastFailure::None;
    endpoint.descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (endpoint.descriptor < 0) {
        endpoint.failure = McastFailure::Socket;
        return -1;
    }

    endpoint.localAddress.sin_family = AF_INET;
    endpoint.localAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    endpoint.localAddress.sin_port = htons(port);

    int reuse = 1;
    // The results of these options are not checked, so a refused option leaves the socket in its
    // default setting.
    setsockopt(endpoint.descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    setsockopt(endpoint.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    // With loop at 0, the host's own datagrams are not delivered back to the host.
    unsigned char loop = 0;
    setsockopt(endpoint.descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    endpoint.groupAddress.sin_family = AF_INET;
    endpoint.groupAddress.sin_addr.s_addr = inet_addr(groupText);
    endpoint.groupAddress.sin_port = htons(port);

    if (role == McastRole::Receiver) {
        if (bind(endpoint.descriptor, reinterpret_cast<sockaddr*>(&endpoint.localAddress),
                 sizeof endpoint.localAddress) < 0) {
            // mcastClose resets the whole endpoint, so the failure has to be set after it, not
            // before.
            mcastClose(endpoint);
            endpoint.failure = McastFailure::Bind;
            return -1;
        }
        endpoint.membership.imr_multiaddr = endpoint.groupAddress.sin_addr;
        endpoint.membership.imr_interface.s_addr = interfaceAddress;
        if (setsockopt(endpoint.descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &endpoint.membership,
                       sizeof endpoint.membership) < 0) {
            mcastClose(endpoint);
            endpoint.failure = McastFailure::Membership;
            return -1;
        }
    }
    return endpoint.descriptor;
}

const char* mcastFailureLine(McastFailure failure)
{
    switch (failure) {
    case McastFailure::Socket: return "MCast socket is failed\n";
    case McastFailure::Bind: return "MCast bind is failed\n";
    case McastFailure::Membership: return "MCast add membership is failed\n";
    case McastFailure::None: break;
    }
    // None has no line: the result is an empty string.
    return "";
}

ssize_t mcastSend(McastEndpoint& endpoint, const void* bytes, size_t count)
{
    // MSG_DONTWAIT makes a full send buffer return -1 at once instead of stalling the sender.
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
    if (endpoint.descriptor >= 0) {
        shutdown(endpoint.descriptor, SHUT_RDWR);
        close(endpoint.descriptor);
    }
    // Resets every field, the failure included.
    endpoint = McastEndpoint{};
}
