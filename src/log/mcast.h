// UDP multicast endpoints, shared by the diagnostic log (sender) and the
// heartbeat discovery (sender and receiver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

// The step at which opening an endpoint failed.
enum class McastFailure : uint8_t { None, Socket, Bind, Membership };

struct McastEndpoint {
    int descriptor = -1;        // -1 while closed
    sockaddr_in groupAddress{}; // destination of every send
    sockaddr_in localAddress{}; // what a receiver binds to
    ip_mreq membership{};       // group and local interface address
    McastFailure failure = McastFailure::None; // why the last opening failed; None after one that worked
};

// A sender only sends to the group; a receiver is also bound to the port and
// joins the group, and sends from the same socket.
enum class McastRole : uint8_t { Sender, Receiver };

// Opens a UDP socket for the group. interfaceAddress is in network byte
// order (0 for the default interface). Returns the descriptor, or -1 on
// failure with the step recorded in the endpoint; the caller reports it, as
// often as it sees fit.
int mcastOpen(McastEndpoint& endpoint, const char* groupText, uint16_t port, McastRole role,
              uint32_t interfaceAddress);
// The standard-error line for a failed opening ("" for None).
const char* mcastFailureLine(McastFailure failure);
ssize_t mcastSend(McastEndpoint& endpoint, const void* bytes, size_t count);
ssize_t mcastReceive(McastEndpoint& endpoint, void* buffer, size_t capacity);
void mcastClose(McastEndpoint& endpoint);
