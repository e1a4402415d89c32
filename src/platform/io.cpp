#include "platform/io.h"

#include <cerrno>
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

constexpr IoSeam kRealIo{::read, ::write, ::poll, zmq_poll, zmq_bind, descriptorsInUse, descriptorLimit};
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
