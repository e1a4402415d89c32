#include "netadmin/run_command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netadmin/console.h"

extern char** environ;

namespace {

// Programs left running in the background, collected once they end. Only
// our own children are waited for; each network set-up stops the previous
// DHCP client first, so one or two are running at most.
constexpr size_t kBackgroundSlots = 16;
pid_t background[kBackgroundSlots] = {};

void reapEnded()
{
    for (pid_t& child : background) {
        if (child <= 0)
            continue;
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno == ECHILD))
            child = 0;
    }
}

void keepInBackground(pid_t child)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (pid_t& slot : background) {
            if (slot <= 0) {
                slot = child;
                return;
            }
        }
        reapEnded();
    }
}

int spawnCommand(const char* const* argv, CommandMode mode)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // udhcpc outlives us in the background: it must not hold the serial line
    // or the listening sockets, or a restarted daemon could not take them again.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // The daemon ignores SIGPIPE for itself; the programs get the usual default.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = 0;
    int failed = posix_spawnp(&child, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    if (mode == CommandMode::Background) {
        keepInBackground(child);
        return 0;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

constexpr CommandRunner kSystemRunner{spawnCommand, reapEnded};
CommandRunner runner = kSystemRunner;

} // namespace

CommandRunner& commandRunner() { return runner; }

void commandRunnerRestore() { runner = kSystemRunner; }

void commandFormatLine(char* out, size_t size, const char* const* argv, CommandMode mode)
{
    if (size == 0)
        return;
    size_t limit = size - 1 < kCommandTextLimit ? size - 1 : kCommandTextLimit;
    size_t used = 0;
    auto put = [&](const char* text) {
        size_t n = strlen(text);
        if (n > limit - used)
            n = limit - used;
        memcpy(out + used, text, n);
        used += n;
    };
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        if (i > 0)
            put(" ");
        put(argv[i]);
    }
    if (mode == CommandMode::Background)
        put(" &");
    out[used] = 0;
}

int runCommand(const char* const* argv, CommandMode mode)
{
    commandReapFinished();
    char line[kCommandTextLimit + 1];
    commandFormatLine(line, sizeof line, argv, mode);
    consolePrintAndLog('i', "execute %s\n", line);
    return runner.start(argv, mode);
}

void commandReapFinished() { runner.reap(); }
