/* The daemon's end of a real serial line, for a simulated unit.
 *
 * A pseudo-terminal takes about 20 kB at once and moves it in no time; a
 * unit's UART shifts out 11,520 bytes a second (115200 baud, 8N1: 86.8 us a
 * byte) and its driver's transmit buffer holds 4 kB. Preloaded into the
 * daemon (LD_PRELOAD), this library makes the pseudo-terminal behind the
 * serial device behave like that driver towards the daemon:
 *
 *   - a write takes what fits in the 4 kB the driver holds and refuses the
 *     rest (EAGAIN on a non-blocking descriptor, the wait for room on a
 *     blocking one), the bytes draining at the line's rate from the moment
 *     they were taken;
 *   - poll reports the line writable, as the kernel's tty layer does, only
 *     once fewer than 256 bytes wait to go out, and wakes at that moment.
 *
 * Everything else passes through untouched. The host's side of the line
 * (tests/functional/framework/wire.py) hands each byte on when it has
 * crossed the wire at the same rate, and paces the host's bytes towards the
 * daemon, so the line moves bytes both ways at 11,520 bytes a second.
 *
 * Environment (all optional): UART_LINE_DEVICE (default /dev/ttyS1),
 * UART_LINE_RATE in bytes a second (11520), UART_LINE_BUFFER in bytes
 * (4096), UART_LINE_WAKEUP in bytes (256).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*close_fn)(int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*poll_fn)(struct pollfd*, nfds_t, int);

static struct {
    int ready;
    const char* device;
    int64_t nsPerByteTimes1000; /* 86,805,555 for 11520 bytes a second */
    int64_t buffer;
    int64_t wakeup;
    int fd;            /* the serial device's descriptor, -1 while not open */
    int64_t busyUntil; /* when the last byte taken will have left, ns */
    open_fn open;
    open_fn open64;
    openat_fn openat;
    openat_fn openat64;
    open2_fn open_2;
    open2_fn open64_2;
    close_fn close;
    write_fn write;
    poll_fn poll;
} line = {0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

static int64_t envNumber(const char* name, int64_t fallback)
{
    const char* text = getenv(name);
    if (text == NULL || *text == 0)
        return fallback;
    long long value = strtoll(text, NULL, 10);
    return value > 0 ? value : fallback;
}

/* The next definition of a function (the C library's); copied, as POSIX
 * has dlsym's result be used, since ISO C has no cast from an object
 * pointer to a function pointer. */
static void lookUpInto(void* field, const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    memcpy(field, &found, sizeof found);
}
#define lookUp(field, name) lookUpInto((void*)(field), name)

static void setUp(void)
{
    if (line.ready)
        return;
    lookUp(&line.open, "open");
    lookUp(&line.open64, "open64");
    lookUp(&line.openat, "openat");
    lookUp(&line.openat64, "openat64");
    lookUp(&line.open_2, "__open_2");
    lookUp(&line.open64_2, "__open64_2");
    lookUp(&line.close, "close");
    lookUp(&line.write, "write");
    lookUp(&line.poll, "poll");
    const char* device = getenv("UART_LINE_DEVICE");
    line.device = device && *device ? device : "/dev/ttyS1";
    line.nsPerByteTimes1000 = 1000000000000LL / envNumber("UART_LINE_RATE", 11520);
    line.buffer = envNumber("UART_LINE_BUFFER", 4096);
    line.wakeup = envNumber("UART_LINE_WAKEUP", 256);
    line.ready = 1;
}

static int64_t now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Bytes taken and not yet shifted out at time t (the one on its way counts). */
static int64_t waiting(int64_t t)
{
    if (line.busyUntil <= t)
        return 0;
    int64_t left = (line.busyUntil - t) * 1000;
    return (left + line.nsPerByteTimes1000 - 1) / line.nsPerByteTimes1000;
}

/* When at most `bytes` will still wait. */
static int64_t whenWaitingAtMost(int64_t bytes)
{
    return line.busyUntil - bytes * line.nsPerByteTimes1000 / 1000;
}

static void take(int64_t t, int64_t bytes)
{
    int64_t start = line.busyUntil > t ? line.busyUntil : t;
    line.busyUntil = start + bytes * line.nsPerByteTimes1000 / 1000;
}

static int noteOpen(const char* path, int fd)
{
    if (fd >= 0 && path != NULL && strcmp(path, line.device) == 0) {
        line.fd = fd;
        line.busyUntil = 0;
    }
    return fd;
}

static mode_t modeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...)
{
    setUp();
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    return noteOpen(path, line.open(path, flags, mode));
}

int open64(const char* path, int flags, ...)
{
    setUp();
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    return noteOpen(path, (line.open64 ? line.open64 : line.open)(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...)
{
    setUp();
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    return noteOpen(path, line.openat(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...)
{
    setUp();
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    return noteOpen(path, (line.openat64 ? line.openat64 : line.openat)(dir, path, flags, mode));
}

int __open_2(const char* path, int flags)
{
    setUp();
    return noteOpen(path, line.open_2 ? line.open_2(path, flags) : line.open(path, flags));
}

int __open64_2(const char* path, int flags)
{
    setUp();
    return noteOpen(path, line.open64_2 ? line.open64_2(path, flags) : line.open(path, flags));
}

int close(int fd)
{
    setUp();
    if (fd == line.fd && fd >= 0)
        line.fd = -1;
    return line.close(fd);
}

/* Waits until the driver has room for `bytes` more (at most its size). */
static void waitForRoom(int64_t bytes)
{
    if (bytes > line.buffer)
        bytes = line.buffer;
    int64_t t = now();
    int64_t until = whenWaitingAtMost(line.buffer - bytes);
    if (until <= t)
        return;
    struct timespec pause = {(time_t)((until - t) / 1000000000LL), (long)((until - t) % 1000000000LL)};
    nanosleep(&pause, NULL);
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    setUp();
    if (fd != line.fd || fd < 0 || count == 0)
        return line.write(fd, bytes, count);
    int flags = fcntl(fd, F_GETFL);
    int blocking = flags >= 0 && !(flags & O_NONBLOCK);
    size_t done = 0;
    while (done < count) {
        int64_t t = now();
        int64_t room = line.buffer - waiting(t);
        if (room <= 0) {
            if (!blocking) {
                if (done > 0)
                    break;
                errno = EAGAIN;
                return -1;
            }
            /* A blocking writer waits for room, as the driver makes it wait. */
            waitForRoom((int64_t)(count - done));
            continue;
        }
        size_t n = count - done < (size_t)room ? count - done : (size_t)room;
        ssize_t written = line.write(fd, (const char*)bytes + done, n);
        if (written <= 0)
            return done > 0 ? (ssize_t)done : written;
        take(t, written);
        done += (size_t)written;
        if (!blocking)
            break;
    }
    return (ssize_t)done;
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    setUp();
    struct pollfd* serial = NULL;
    for (nfds_t i = 0; line.fd >= 0 && i < count; ++i) {
        if (fds[i].fd == line.fd && (fds[i].events & POLLOUT))
            serial = &fds[i];
    }
    if (serial == NULL || waiting(now()) < line.wakeup)
        return line.poll(fds, count, timeoutMs);

    /* Not writable yet: wait for the rest, or until the line has room. */
    int64_t until = whenWaitingAtMost(line.wakeup - 1);
    int64_t waitNs = until - now();
    int waitMs = waitNs <= 0 ? 0 : (int)((waitNs + 999999) / 1000000);
    int timeout = timeoutMs < 0 || waitMs < timeoutMs ? waitMs : timeoutMs;
    short asked = serial->events;
    serial->events = (short)(asked & ~POLLOUT);
    int ready = line.poll(fds, count, timeout);
    serial->events = asked;
    if (ready >= 0 && waiting(now()) < line.wakeup) {
        if (serial->revents == 0)
            ready += 1;
        serial->revents |= POLLOUT;
    }
    return ready;
}
