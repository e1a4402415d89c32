#include "platform/io.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

int countDescriptors()
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return errno == EMFILE || errno == ENFILE ? -1 : 0;
    int count = 0;
    while (dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count - 1; // the folder's own
}

int descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > FD_SETSIZE)
        return FD_SETSIZE;
    return static_cast<int>(limit.rlim_cur);
}

int descriptorsInUse()
{
    int count = countDescriptors();
    return count < 0 ? descriptorLimit() : count;
}

// The loop's items, at most this many (more go to zmq_poll as they are).
constexpr int kMostItems = 16;

// What the last wait learnt of the socket in each item.
struct SocketSlot {
    void* socket;
    int fd;         // its descriptor, asked once per socket and use
    uint32_t asked; // the use count when its events were last asked for
    bool ready;     // and they showed it ready: it stays so until used
};

struct PollMemory {
    SocketSlot slots[kMostItems];
    // Uses of sockets told so far; a slot asked at an older count asks again.
    uint32_t uses;
    // The last wait ended with nothing ready.
    bool idle;
};

PollMemory memory{{}, 1, true};

// Takes in the commands waiting for the item's socket and adds what it is
// ready for (of what the item asks) to the item; false when it is no socket.
bool askSocket(zmq_pollitem_t& item, SocketSlot& slot)
{
    uint32_t events = 0;
    size_t size = sizeof events;
    if (zmq_getsockopt(item.socket, ZMQ_EVENTS, &events, &size) != 0)
        return false;
    item.revents = static_cast<short>(item.revents | (static_cast<short>(events) & item.events));
    slot.asked = memory.uses;
    slot.ready = item.revents != 0;
    return true;
}

short pollEventsOf(short zmqEvents)
{
    return static_cast<short>((zmqEvents & ZMQ_POLLIN ? POLLIN : 0) | (zmqEvents & ZMQ_POLLOUT ? POLLOUT : 0) |
                              (zmqEvents & ZMQ_POLLPRI ? POLLPRI : 0));
}

short zmqEventsOf(short pollEvents)
{
    return static_cast<short>((pollEvents & POLLIN ? ZMQ_POLLIN : 0) | (pollEvents & POLLOUT ? ZMQ_POLLOUT : 0) |
                              (pollEvents & POLLPRI ? ZMQ_POLLPRI : 0) |
                              (pollEvents & ~(POLLIN | POLLOUT | POLLPRI) ? ZMQ_POLLERR : 0));
}

// Before the wait: the descriptor of the item's socket, and its events when
// they may stand unseen behind a quiet descriptor (the socket is new to the
// item, was used or ready when it was last asked, or the last wait ended with
// nothing). False when the item holds no socket.
bool prepareSocket(zmq_pollitem_t& item, SocketSlot& slot)
{
    bool stale = slot.socket != item.socket || slot.asked != memory.uses;
    if (stale) {
        size_t size = sizeof slot.fd;
        if (zmq_getsockopt(item.socket, ZMQ_FD, &slot.fd, &size) != 0) {
            slot = SocketSlot{};
            return false;
        }
        slot.socket = item.socket;
    }
    if (!stale && !slot.ready && !memory.idle)
        return true;
    return askSocket(item, slot);
}

constexpr IoSeam kRealIo{::read, ::write, ::poll, ioPollItems, zmq_bind, descriptorsInUse, descriptorLimit};
IoSeam seam = kRealIo;

} // namespace

IoSeam& ioSeam() { return seam; }
void ioSeamRestore() { seam = kRealIo; }

int ioPollItems(zmq_pollitem_t* items, int count, long timeoutMs)
{
    if (count > kMostItems)
        return zmq_poll(items, count, timeoutMs);
    pollfd fds[kMostItems];
    bool readyNow = false;
    for (int i = 0; i < count; ++i) {
        zmq_pollitem_t& item = items[i];
        item.revents = 0;
        fds[i] = pollfd{-1, 0, 0};
        if (item.socket == nullptr) {
            fds[i] = pollfd{item.fd, pollEventsOf(item.events), 0};
        } else if (item.events != 0) {
            if (!prepareSocket(item, memory.slots[i]))
                return -1;
            readyNow = readyNow || item.revents != 0;
            fds[i] = pollfd{memory.slots[i].fd, POLLIN, 0};
        }
    }
    int timeout = readyNow ? 0 : timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0)
            return -1;
        int ready = 0;
        bool socketWoke = false;
        for (int i = 0; i < count; ++i) {
            zmq_pollitem_t& item = items[i];
            if (item.socket == nullptr) {
                item.revents = zmqEventsOf(fds[i].revents);
            } else if (fds[i].revents != 0) {
                // The descriptor tells of commands for the socket.
                socketWoke = true;
                if (!askSocket(item, memory.slots[i]))
                    return -1;
            }
            ready += item.revents != 0;
        }
        memory.idle = ready == 0;
        if (ready > 0 || !socketWoke || timeout == 0)
            return ready;
        // The commands left the socket no readier (a connection being set up):
        // the rest of the time is waited out, as zmq_poll does.
        if (timeout > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (waited >= timeout)
                return 0;
            timeout -= static_cast<int>(waited);
            start = now;
        }
    }
}

void ioNoteSocketUse() { memory.uses += 1; }

bool ioWriteAll(int fd, const void* bytes, size_t count)
{
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        ssize_t n = ::write(fd, next, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        next += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}
