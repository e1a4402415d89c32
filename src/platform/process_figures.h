// The daemon's resident memory as the system counts it, for the unit's
// health page. Read through a seam so a test can give a fixed figure.
// (Descriptors in use and their limit are the io seam's.)
#pragma once

#include <cstdint>

struct ProcessSeam {
    // Resident memory in KiB; -1 when it cannot be told.
    int64_t (*residentKiB)();
};

int64_t processResidentKiB();

// Test hooks: exported for the tests; no other room calls these.
ProcessSeam& processSeam();
void processSeamRestore();
