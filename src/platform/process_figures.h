// What the daemon's process uses of the system, as the system counts it: for
// the unit's health page. Read through a seam so a test can give fixed
// figures.
#pragma once

#include <cstdint>

struct ProcessFigures {
    int32_t descriptors;     // open now; -1 when it cannot be told
    int32_t descriptorLimit; // the soft limit; -1 for none
    int64_t residentKiB;     // resident memory; -1 when it cannot be told
};

struct ProcessSeam {
    ProcessFigures (*read)();
};

ProcessFigures processFigures();

// Test hooks: exported for the tests; no other room calls these.
ProcessSeam& processSeam();
void processSeamRestore();
