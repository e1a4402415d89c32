#include "netadmin/run_command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netadmin/console.h"
#include "platform/clock.h"

extern char** environ;

namespace {

enum class StepKind : uint8_t { Program, Background, Install };

// One queued step: a program's arguments, each ending in a zero, or for an
// install the staged path then the final one.
struct CommandStep {
    StepKind kind;
    uint32_t count; // arguments (2 for an install)
    char text[kCommandStepBytes];
};

struct CommandQueue {
    CommandStep steps[kCommandQueueSteps];
    uint32_t first;
    uint32_t used;
    // The program the queue waits on: its pid (0 while none), when it
    // started, its watch descriptor, and whether it was killed already.
    pid_t running;
    TimeValue started;
    int watch;
    bool killed;
    char line[kCommandTextLimit + 1]; // its command line, for the time-out's line
};

CommandQueue queue{{}, 0, 0, 0, {}, -1, false, {}};

// Programs left running in the background, collected once they end. Only
// our own children are waited for; each network set-up stops the previous
// DHCP client first, so one or two are running at most.
constexpr size_t kBackgroundSlots = 16;
pid_t background[kBackgroundSlots] = {};

// Splits a step's text back into an argument vector.
void argumentsOf(const CommandStep& step, const char* argv[kCommandStepArguments + 1])
{
    const char* next = step.text;
    for (uint32_t i = 0; i < step.count; ++i) {
        argv[i] = next;
        next += strlen(next) + 1;
    }
    argv[step.count] = nullptr;
}

CommandStep* push(StepKind kind, const char* const* argv)
{
    if (queue.used == kCommandQueueSteps)
        return nullptr;
    CommandStep& step = queue.steps[(queue.first + queue.used) % kCommandQueueSteps];
    size_t at = 0;
    uint32_t count = 0;
    for (; argv[count] != nullptr; ++count) {
        size_t n = strlen(argv[count]) + 1;
        if (count == kCommandStepArguments || n > sizeof step.text - at)
            return nullptr;
        memcpy(step.text + at, argv[count], n);
        at += n;
    }
    step.kind = kind;
    step.count = count;
    queue.used += 1;
    return &step;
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
        commandReapFinished();
    }
}

void endRunning()
{
    if (queue.watch >= 0)
        close(queue.watch);
    queue.running = 0;
    queue.watch = -1;
    queue.killed = false;
}

// A staged file goes into place by rename, so readers see the old file or
// the new one, never half of either.
void install(const char* staged, const char* path)
{
    if (rename(staged, path) != 0) {
        consolePrintAndLog('r', "Can't write %s (%s)\n", path, strerror(errno));
        unlink(staged);
    }
}

void startStep(const CommandStep& step)
{
    const char* argv[kCommandStepArguments + 1];
    argumentsOf(step, argv);
    if (step.kind == StepKind::Install) {
        install(argv[0], argv[1]);
        return;
    }
    CommandMode mode = step.kind == StepKind::Background ? CommandMode::Background : CommandMode::Wait;
    char line[kCommandTextLimit + 1];
    commandFormatLine(line, sizeof line, argv, mode);
    consolePrintAndLog('i', "execute %s\n", line);
    // A program that cannot start is not waited for; the address check
    // reports what the interface really has, whatever ran.
    pid_t child = commandRunner().start(argv, mode);
    if (child <= 0)
        return;
    if (mode == CommandMode::Background) {
        keepInBackground(child);
        return;
    }
    queue.running = child;
    queue.started = clockNow();
    queue.watch = commandRunner().watch(child);
    queue.killed = false;
    memcpy(queue.line, line, sizeof line);
}

// The system's side of the seam.

pid_t spawnProgram(const char* const* argv, CommandMode)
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
    // A group of its own, so that a program killed at its time limit takes
    // what it started with it (a script's own children).
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t child = 0;
    int failed = posix_spawnp(&child, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return child;
}

bool programEnded(pid_t pid)
{
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    return done == pid || (done < 0 && errno == ECHILD);
}

void killProgram(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

int watchProgram(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Readable once the program has ended; older kernels have no such call,
    // and the loop's passes look instead.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

constexpr CommandRunner kSystemRunner{spawnProgram, programEnded, killProgram, watchProgram};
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

bool runCommand(const char* const* argv, CommandMode mode)
{
    if (push(mode == CommandMode::Background ? StepKind::Background : StepKind::Program, argv) == nullptr)
        return false;
    commandService();
    return true;
}

bool commandQueueInstall(const char* staged, const char* path)
{
    const char* paths[] = {staged, path, nullptr};
    if (push(StepKind::Install, paths) == nullptr)
        return false;
    commandService();
    return true;
}

size_t commandRoom() { return kCommandQueueSteps - queue.used; }

void commandService()
{
    for (;;) {
        if (queue.running != 0) {
            if (!commandRunner().ended(queue.running)) {
                if (queue.killed || clockMsBetween(queue.started, clockNow()) < kCommandTimeLimitMs)
                    return;
                consolePrintAndLog('r', "Command still running after %d s, killed: %s\n",
                                   static_cast<int>(kCommandTimeLimitMs / 1000), queue.line);
                commandRunner().kill(queue.running);
                queue.killed = true;
                continue; // it may be gone at once
            }
            endRunning();
        }
        if (queue.used == 0)
            return;
        CommandStep& step = queue.steps[queue.first];
        queue.first = (queue.first + 1) % kCommandQueueSteps;
        queue.used -= 1;
        startStep(step);
    }
}

PollHandle commandPollHandle()
{
    return PollHandle{nullptr, queue.running != 0 ? queue.watch : -1, static_cast<uint32_t>(queue.running)};
}

void commandReapFinished()
{
    for (pid_t& child : background) {
        if (child > 0 && commandRunner().ended(child))
            child = 0;
    }
}

namespace {

// Steps not begun are dropped; a file written aside for one is removed.
void dropQueued()
{
    while (queue.used > 0) {
        CommandStep& step = queue.steps[queue.first];
        if (step.kind == StepKind::Install)
            unlink(step.text);
        queue.first = (queue.first + 1) % kCommandQueueSteps;
        queue.used -= 1;
    }
    queue.first = 0;
}

} // namespace

void commandShutdown()
{
    if (queue.used > 0)
        consolePrintAndLog('r', "Stopping with %u commands not run\n", static_cast<unsigned>(queue.used));
    dropQueued();
    // Left to finish on its own: a file-sharing restart cut short would
    // leave the service stopped.
    endRunning();
}

void commandReset()
{
    dropQueued();
    if (queue.running != 0) {
        commandRunner().kill(queue.running);
        commandRunner().ended(queue.running);
    }
    endRunning();
    for (pid_t& child : background)
        child = 0;
}

bool commandIdle() { return queue.running == 0 && queue.used == 0; }
