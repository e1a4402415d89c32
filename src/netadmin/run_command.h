// The system programs that carry out the host's network settings. A command
// is an argument vector handed straight to the program, never text for a
// shell: names and addresses come from the host and must stay one argument
// each, whatever characters they hold.
#pragma once

#include <cstddef>

enum class CommandMode {
    Wait,       // the loop waits until the program has ended
    Background, // started and left running, as "&" would
};

// Restarts the file-sharing service, which reads the accounts and the host name.
inline constexpr const char* kCommandSambaRestart[] = {"/etc/init.d/S91smb", "restart", nullptr};

// The command text shown in the log and on the console is cut to this.
constexpr size_t kCommandTextLimit = 254;

struct CommandRunner {
    // argv ends with nullptr. Wait: the wait status; Background: 0 once
    // started; -1 when the program could not be started.
    int (*start)(const char* const* argv, CommandMode mode);
    // Collects background programs that have ended, without waiting.
    void (*reap)();
};

// Logs and prints "execute <command line>", then runs it. Programs named
// without a folder are found through PATH. The result is not examined by
// the callers: the address check reports what the interface really has.
int runCommand(const char* const* argv, CommandMode mode = CommandMode::Wait);
void commandReapFinished();

// Test hooks: exported for the tests; no other room calls these.
// Tests point this at a recorder, so no unit test runs a real program.
CommandRunner& commandRunner();
void commandRunnerRestore();
// The command line as it would be typed: the arguments joined by spaces,
// " &" behind a background one, cut to kCommandTextLimit characters.
void commandFormatLine(char* out, size_t size, const char* const* argv, CommandMode mode);
