#include "platform/process_figures.h"

#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Entries of /proc/self/fd, less the one the listing itself holds open.
int32_t countDescriptors()
{
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return -1;
    int32_t count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.')
            count += 1;
    }
    closedir(listing);
    return count - 1;
}

int32_t descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return limit.rlim_cur > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit.rlim_cur);
}

// The second figure of /proc/self/statm: resident pages.
int64_t residentKiB()
{
    FILE* statm = fopen("/proc/self/statm", "re");
    if (statm == nullptr)
        return -1;
    unsigned long size = 0;
    unsigned long resident = 0;
    int read = fscanf(statm, "%lu %lu", &size, &resident);
    fclose(statm);
    long page = sysconf(_SC_PAGESIZE);
    if (read != 2 || page <= 0)
        return -1;
    return static_cast<int64_t>(resident) * (page / 1024);
}

ProcessFigures readFigures() { return ProcessFigures{countDescriptors(), descriptorLimit(), residentKiB()}; }

constexpr ProcessSeam kRealProcess{readFigures};
ProcessSeam seam = kRealProcess;

} // namespace

ProcessFigures processFigures() { return seam.read(); }

ProcessSeam& processSeam() { return seam; }

void processSeamRestore() { seam = kRealProcess; }
