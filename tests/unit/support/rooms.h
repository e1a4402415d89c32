// Every room of the daemon back to its state before start-up, and the clock
// and io seams back to the system's: what a test that joins rooms does
// before it starts and after it ends. The stand-ins a fixture member puts in
// and takes back itself (CapturedLog, fakes::Installed) are left to it.
#pragma once

#include "core/forwarder.h"
#include "platform/clock.h"
#include "platform/io.h"

inline void resetAllRooms()
{
    forwarderResetRooms();
    clockSeamRestore();
    ioSeamRestore();
}
