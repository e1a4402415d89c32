// The descriptor calls of the serial line, behind one table so that tests can
// inject short reads, interrupted calls and resets at chosen points while the
// daemon's own code runs.
#pragma once

#include <poll.h>
#include <sys/types.h>

struct IoSeam {
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
};

IoSeam& ioSeam();
void restoreIoSeam();
