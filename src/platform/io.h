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
    // The main loop's one wait over ZeroMQ sockets and plain descriptors together.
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
