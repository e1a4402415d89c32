// The ZeroMQ sockets between forwarders: one reply-type server socket bound
// on TCP 8800 for the requests of other units, and per peer in use one
// request-type client socket connected to that peer's server. Every send and
// receive is non-blocking; readiness comes from the main loop's poll.
#pragma once

#include <cstdint>

#include "platform/io.h"

constexpr const char* kZmqPortText = "8800";

// The one context and the server socket. Logs every step; nullptr on failure
// (what was made stays recorded until zmqCloseServer).
void* zmqOpenServer();
// Every client socket, the server socket, then the context.
void zmqCloseServer();
// The server socket for the main loop's poll, with the number of its binding.
PollHandle zmqServerPollHandle();
// Once a second while a renewed server socket could not be bound: one more
// attempt. Each kind of failure is logged once, not at every attempt.
void zmqRetryServer();

// Once a second, from the loop's tick: the second after client sockets were
// last closed (a studio that went away closes a hundred at once), the memory
// they held is given back to the system; without it the daemon stays as
// large as it was with them open, and grows further with each such burst.
// True when it gave memory back.
bool zmqTidy();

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

// Out of descriptors, the listener's accept fails while the connection
// stays queued: libzmq's own thread would try again at once, for good.
// Core stops the listener while descriptors run short and starts it again
// once enough are free. Stopping it ends the connections it accepted as
// well (libzmq ends a listener's sessions with it): their requests go
// unanswered and the peers connect again once it listens. False when the
// listener could not be stopped or started (the next call tries again).
bool zmqStopListening();
bool zmqListenAgain();
// The server socket is bound and takes new connections.
bool zmqListening();

// The request sockets to the other units are this room's, one per device
// row at most, opened when a row is first used and closed when the row is
// let go of: nobody else holds them. Each opening has its own number, so a
// socket renewed in place (even at the same address) is told apart.
constexpr int32_t kZmqClientRows = 128;

// True when the row has a request socket connected to the peer at address
// (first octet most significant): the one it has, or one opened now if it
// had none or had one to another address. False when no socket can be made.
bool zmqClientOpen(int32_t row, uint32_t address);
// Closes the row's socket, if it has one: the row's unit is gone or changed,
// or its request socket gave up on a request and cannot send again. The next
// use opens a fresh one.
void zmqClientClose(int32_t row);
// Every row's socket (the unit's own address changed: connections from the
// old one are dead).
void zmqCloseClients();
// False, without a line, when the row has no socket.
bool zmqClientSend(int32_t row, const uint8_t* bytes, uint32_t count);
bool zmqClientReceive(int32_t row, uint8_t* buffer, uint32_t& size, uint32_t& frames);
// The row's socket for the main loop's poll, with the number of its opening;
// none while the row has no socket.
PollHandle zmqClientPollHandle(int32_t row);

// A connection whose far end went away without closing it (power cut,
// cable out, a new address from DHCP) is found by TCP keepalive and
// closed: after idle seconds of silence a probe every interval seconds,
// and count unanswered probes end it. 60 s, 10 s and 3 let a dead peer go
// within about a minute and a half, and cost an idle connection one small
// packet a minute. A connection holding data the far end never acknowledged
// is given up after the same idle + interval x count seconds.
struct ZmqKeepalive {
    int idleSeconds;
    int intervalSeconds;
    int count;
};
constexpr ZmqKeepalive kZmqKeepalive{60, 10, 3};
// For the sockets made from now on. Start-up takes it from the environment
// (FORWARDER_TCP_KEEPALIVE="idle,interval,count"), which tests shorten.
void zmqSetKeepalive(const ZmqKeepalive& keepalive);
// "idle,interval,count", each a whole number of seconds (count: probes) from
// 1 to 86400; false, leaving keepalive as it was, for any other text.
bool zmqParseKeepalive(const char* text, ZmqKeepalive& keepalive);

// Test hooks: exported for the tests; no other room calls these.
// Every socket closed and the context destroyed; the port and keepalive
// back to their defaults.
void zmqReset();
// The server socket as it stands now (renewed after a failed send), or
// nullptr while a renewal waits to be bound again.
void* zmqServerSocket();
// The row's socket, nullptr while it has none.
void* zmqClientSocket(int32_t row);
// The endpoint text the last client opening wrote.
const char* zmqLastClientEndpoint();
// How many client sockets are open now.
int zmqOpenClients();
// The port text for the server bind and for client connects
// ("*" lets the server take any free port; see zmqBoundServerPort).
void zmqSetPort(const char* portText);
// The port the server socket is bound to, 0 when there is none.
uint16_t zmqBoundServerPort();
