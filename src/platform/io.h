// The calls through which the daemon waits on and opens its descriptors and
// sockets, behind one table so that tests can inject short reads,
// interrupted calls, resets, a poll that fails or a bind that is refused at
// chosen points while the daemon's own code runs.
#pragma once

#include <cstdint>
#include <poll.h>
#include <sys/types.h>
#include <zmq.h>

struct IoSeam {
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    // The main loop's one wait over ZeroMQ sockets and plain descriptors
    // together, as zmq_poll answers it (ioPollItems by default).
    int (*zmqPoll)(zmq_pollitem_t* items, int count, long timeoutMs);
    int (*zmqBind)(void* socket, const char* endpoint);
    // Descriptors the process holds now; the limit itself when none is left
    // to count them with.
    int (*descriptorsInUse)();
    // The most descriptors the process may hold: its soft limit, and no more
    // than select() can watch (the FastCGI library waits with it).
    int (*descriptorLimit)();
};

IoSeam& ioSeam();

// The loop's wait, answered item for item as zmq_poll answers it, in fewer
// system calls. zmq_poll polls every descriptor once without waiting before
// it polls to wait, and asks each socket for its events (two calls) after
// each poll: on the web path, where the server socket sits idle, that was a
// third of a page's calls. Here a socket's descriptor is polled with the
// others and the socket asked only when its descriptor fires, or before the
// wait when it may be ready behind a quiet descriptor (libzmq signals only
// changes): when it is new to the item, was used since it was last asked
// (the transport tells each use, ioNoteSocketUse), was ready then, or the
// last wait ended with nothing, so that a use nobody told costs one wait.
int ioPollItems(zmq_pollitem_t* items, int count, long timeoutMs);
// A ZeroMQ socket was made, bound, unbound, connected, sent on, received
// from or closed: the next wait asks every socket before it sleeps.
void ioNoteSocketUse();

// Writes all count bytes, going on after a short or interrupted write; false
// when the descriptor refuses them. Straight to the system, not through the
// seam: for files and the console, never for the host's line.
bool ioWriteAll(int fd, const void* bytes, size_t count);

// What one poll item watches, as the room that owns it hands it out: a ZeroMQ
// socket or a descriptor, and which opening of it this is. A socket closed and
// another opened in its place may come back with the same descriptor number
// or at the same address; the opening tells them apart.
struct PollHandle {
    void* socket;
    int fd;
    uint32_t opening;
};

inline bool ioSameHandle(const PollHandle& a, const PollHandle& b)
{
    return a.socket == b.socket && a.fd == b.fd && a.opening == b.opening;
}

// Test hooks: exported for the tests; no other room calls these.
void ioSeamRestore();
