#include "platform/io.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr IoSeam kRealIo{::read, ::write, ::poll, zmq_poll, zmq_bind};
IoSeam seam = kRealIo;

} // namespace

IoSeam& ioSeam() { return seam; }
void ioSeamRestore() { seam = kRealIo; }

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
