// The ZeroMQ sockets between forwarders: one reply-type server socket bound
// on TCP 8800 for the requests of other units, and per known peer one
// request-type client socket connected to that peer's server. Every send and
// receive is non-blocking; readiness comes from the main loop's poll.
#pragma once

#include <cstdint>

#include "platform/io.h"

constexpr const char* kZmqPortText = "8800";

// The one context and the server socket. Logs every step; nullptr on failure
// (what was made stays recorded until zmqCloseServer).
void* zmqOpenServer();
// The server socket, then the context. Every client socket must be closed first.
void zmqCloseServer();
// The server socket for the main loop's poll, with the number of its binding.
PollHandle zmqServerPollHandle();
// Once a second while a renewed server socket could not be bound: one more
// attempt. Each kind of failure is logged once, not at every attempt.
void zmqRetryServer();

// Every receive takes the whole message off the socket, all its frames.
// size: in the capacity, out the size of the message's first frame (it may
// exceed the capacity, in which case the buffer holds only the first
// capacity bytes). frames: out, how many frames the message had; only the
// first is kept.
// sender: out, the IPv4 address the message came from (first octet most
// significant), as libzmq tells it with the message; 0 when it does not.
bool zmqServerReceive(uint8_t* buffer, uint32_t& size, uint32_t& frames, uint32_t& sender);
// A failed send leaves a reply socket waiting forever for the reply it owes,
// so the server socket is closed and bound again before false is returned.
bool zmqServerSend(const uint8_t* bytes, uint32_t count);

// A request socket connected to the peer at address (first octet most
// significant); nullptr on failure.
void* zmqOpenClient(uint32_t address);
bool zmqCloseSocket(void* socket);
bool zmqClientSend(void* socket, const uint8_t* bytes, uint32_t count);
bool zmqClientReceive(void* socket, uint8_t* buffer, uint32_t& size, uint32_t& frames);

// Test hooks: exported for the tests; no other room calls these.
// The server socket as it stands now (renewed after a failed send), or
// nullptr while a renewal waits to be bound again.
void* zmqServerSocket();
// The endpoint text zmqOpenClient wrote last.
const char* zmqLastClientEndpoint();
// How many client sockets are open now.
int zmqOpenClients();
// The port text for the server bind and for client connects
// ("*" lets the server take any free port; see zmqBoundServerPort).
void zmqSetPort(const char* portText);
// The port the server socket is bound to, 0 when there is none.
uint16_t zmqBoundServerPort();
