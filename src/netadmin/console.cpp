/*
 * Formats reports for standard output, flushed at once, and, in the second function, for the log
 * as well.
 */
#include "netadmin/console.h"

#include <cstdarg>
#include <cstdio>

#include "log/log_channel.h"

void consolePrint(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fflush(stdout);
}

void consolePrintAndLog(char level, const char* format, ...)
{
    char text[kLogTextCapacity];
    va_list arguments;
    va_start(arguments, format);
    // A longer text is cut to kLogTextCapacity on both outputs.
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    logLine(level, "%s", text);
    fputs(text, stdout);
    fflush(stdout);
}
