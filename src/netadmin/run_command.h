// The system programs that carry out the host's network settings. A command
// is an argument vector handed straight to the program, never text for a
// shell: names and addresses come from the host and must stay one argument
// each, whatever characters they hold.
//
// The loop never waits on a program. Commands queue here in the order they
// were asked for and run one after another in the background: the next one
// starts once the one before has ended. The loop looks at the running one
// every pass (and is woken when it ends, where the kernel can tell); one
// that runs past its time limit is killed with its process group and one
// log line. A file the settings order behind a program is written aside at
// once and moved into place by the queue, in its turn. So the host is
// answered at once, before the programs have run; a hung script costs
// nothing but its own time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/io.h"

enum class CommandMode {
    Wait,       // the next step waits until this program has ended
    Background, // started and left running, as "&" would; the next step follows at once
};

// Restarts the file-sharing service, which reads the accounts and the host name.
inline constexpr const char* kCommandSambaRestart[] = {"/etc/init.d/S91smb", "restart", nullptr};

// The command text shown in the log and on the console is cut to this.
constexpr size_t kCommandTextLimit = 254;

// Steps the queue holds: a whole network set-up is 5, an account change 5;
// more than a host sends in a burst.
constexpr size_t kCommandQueueSteps = 32;
// Each step's arguments (or a file's two paths), terminators included.
constexpr size_t kCommandStepBytes = 512;
constexpr size_t kCommandStepArguments = 16;
// A program still running after this long is killed. The slowest the unit
// runs is the file-sharing restart, seen at 7 s; a hung one costs this long.
constexpr int32_t kCommandTimeLimitMs = 20000;

// The process seam: how programs are started, watched and ended.
struct CommandRunner {
    // Starts argv (ending with nullptr) in a process group of its own; its
    // pid, or -1 when it could not be started. Both modes start the same
    // way; only whether the queue waits for the end differs.
    pid_t (*start)(const char* const* argv, CommandMode mode);
    // True once pid has ended (it is collected then), without waiting.
    bool (*ended)(pid_t pid);
    // Ends pid's process group at once.
    void (*kill)(pid_t pid);
    // A descriptor that turns readable when pid ends (a pidfd), or -1 where
    // the kernel has none; whoever gets it closes it.
    int (*watch)(pid_t pid);
};

// Logs and prints "execute <command line>" when the program starts. Programs
// named without a folder are found through PATH. False, queuing nothing,
// when the queue is full or the arguments do not fit a step.
bool runCommand(const char* const* argv, CommandMode mode = CommandMode::Wait);
// Queues moving the file written aside at staged to path, in its turn
// behind the steps queued before it. False when the queue is full.
bool commandQueueInstall(const char* staged, const char* path);
// Steps the queue has room for now: a set of steps that must run together
// is queued only when all of them fit.
size_t commandRoom();

// Every pass of the loop: a running program that ended or ran out of time,
// and the steps behind it.
void commandService();
// The running program's watch descriptor for the loop's poll (the opening
// is the pid, so a new program's descriptor is told apart); -1 while none.
PollHandle commandPollHandle();
// Collects background programs that have ended, without waiting.
void commandReapFinished();
// Shutdown: steps not yet begun are dropped, with one line, and their files
// written aside removed; a running program is left to finish on its own.
void commandShutdown();

// Test hooks: exported for the tests; no other room calls these.
// Tests point this at a fake, so no unit test runs a real program.
CommandRunner& commandRunner();
void commandRunnerRestore();
// Back to the state before start-up: the queue dropped (files written aside
// removed), a running program ended, background programs forgotten.
void commandReset();
// True while nothing runs and nothing waits.
bool commandIdle();
// The command line as it would be typed: the arguments joined by spaces,
// " &" behind a background one, cut to kCommandTextLimit characters.
void commandFormatLine(char* out, size_t size, const char* const* argv, CommandMode mode);
