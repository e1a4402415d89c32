/*
 * Reads resident memory from /proc/self/statm through a seam: processResidentKiB calls the seam's
 * function, which a test may replace, and processSeamRestore puts back the reading from the
 * system.
 */
#include "platform/process_figures.h"

#include <cstdio>
#include <unistd.h>

namespace {

// The second figure of /proc/self/statm: resident pages.
int64_t readResidentKiB()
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
    // 300 resident pages of 4096 bytes give 300 * 4 = 1200 KiB.
    return static_cast<int64_t>(resident) * (page / 1024);
}

constexpr ProcessSeam kRealProcess{readResidentKiB};
ProcessSeam seam = kRealProcess;

} // namespace

int64_t processResidentKiB() { return seam.residentKiB(); }

ProcessSeam& processSeam() { return seam; }

void processSeamRestore() { seam = kRealProcess; }
