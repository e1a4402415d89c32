// Network administration reports most of what it does twice: on standard
// output, where the unit's console shows it, and in the diagnostic log.
#pragma once

// Standard output only, flushed at once so that the line comes before
// anything a command started next writes to the same output.
void consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same text on standard output and in the log at the given level.
void consolePrintAndLog(char level, const char* format, ...) __attribute__((format(printf, 2, 3)));
