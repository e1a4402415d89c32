/*
 * Tests the netadmin command queue against fakes and a fake clock: commands are queued with
 * runCommand or commandQueueInstall and advanced one pass at a time by commandService. The fakes
 * record each started program as its arguments joined by '|' with a trailing " &" for background
 * ones, and log lines carry a one-letter prefix. Programs are held running until fakes::finish
 * ends the nth started one. The final two tests use the real formatter and the system runner with
 * no fixture.
 */
#include "netadmin/run_command.h"

#include <gtest/gtest.h>

#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netadmin_fakes.h"
#include "platform/clock.h"

namespace {

using Lines = std::vector<std::string>;

// Milliseconds read by the fake clock; each fixture test moves it forward by hand.
int64_t fakeMs = 0;
// Splits milliseconds into seconds and microseconds, e.g. 1234 ms gives {1, 234000}.
TimeValue fakeNow() { return TimeValue{fakeMs / 1000, (fakeMs % 1000) * 1000}; }

class CommandQueue : public testing::Test {
protected:
    fakes::Installed installed;
    fakes::ScratchFolder folder;

    void SetUp() override
    {
        // 5,000,000 ms, which fakeNow reports as {5000, 0}.
        fakeMs = 5000 * 1000;
        // Points the queue's clock at fakeNow; TearDown restores it so the fixture-less tests
        // below see the real clock.
        clockSeam().now = fakeNow;
    }
    void TearDown() override { clockSeamRestore(); }
    static void run(std::initializer_list<const char*> words, CommandMode mode = CommandMode::Wait)
    {
        std::vector<const char*> argv(words);
        argv.push_back(nullptr);
        // runCommand needs a null-terminated argument vector; false would mean the queue refused
        // it.
        EXPECT_TRUE(runCommand(argv.data(), mode));
    }
};

TEST_F(CommandQueue, LogsAndPrintsTheCommandLineThenRunsTheVector)
{
    testing::internal::CaptureStdout();
    run({"/sbin/udhcpc", "-x", "hostname:two words"}, CommandMode::Background);
    // The argument with a space is printed as is, unquoted, and Background adds " &".
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "execute /sbin/udhcpc -x hostname:two words &\n");
    EXPECT_EQ(fakes::logLines, Lines{"iexecute /sbin/udhcpc -x hostname:two words &\n"});
    EXPECT_EQ(fakes::commands, Lines{"/sbin/udhcpc|-x|hostname:two words &"});
}

// The loop never waits: each program starts once the one before has ended,
// a background one lets the next start at once, and a file waits for the
// programs queued before it.
TEST_F(CommandQueue, StepsRunInTheirOrderEachAfterTheOneBeforeHasEnded)
{
    std::string staged = folder.file("file.new");
    std::string path = folder.file("file");
    folder.write("file.new", "new\n");
    // Started fake programs keep running until fakes::finish ends them.
    fakes::holdPrograms = true;

    run({"first"});
    run({"dhcp"}, CommandMode::Background);
    ASSERT_TRUE(commandQueueInstall(staged.c_str(), path.c_str()));
    run({"second"});
    struct Step {
        const char* what;
        // finish takes a zero-based start index: 0 is "first".
        size_t finish; // the program (nth started) that ends before this step; -1 none
        Lines started;
        bool installed;
    } steps[] = {
        {"only the first runs while it runs", size_t(-1), {"first"}, false},
        {"still running a pass later", size_t(-1), {"first"}, false},
        {"its end starts the background one, the file, then the next", 0,
         {"first", "dhcp &", "second"}, true},
    };
    for (const Step& s : steps) {
        // An index of size_t(-1) means no program ends before this pass.
        if (s.finish != size_t(-1))
            fakes::finish(s.finish);
        commandService();
        EXPECT_EQ(fakes::commands, s.started) << s.what;
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, s.installed) << s.what;
    }
    EXPECT_EQ(fakes::readFile(path), "new\n");
    EXPECT_FALSE(commandIdle()) << "second still runs";
    // Fake pids count up from 1000 in start order: first 1000, dhcp 1001, second 1002.
    EXPECT_EQ(commandPollHandle().opening, 1002u) << "the running program's pid";
    // Index 2 is "second", the last one still running.
    fakes::finish(2);
    commandService();
    EXPECT_TRUE(commandIdle());
    EXPECT_EQ(commandPollHandle().fd, -1);
}

TEST_F(CommandQueue, AProgramPastItsTimeLimitIsKilledOnceAndTheNextFollows)
{
    fakes::holdPrograms = true;
    run({"/etc/init.d/S91smb", "restart"});
    run({"next"});
    // One millisecond short of the limit, so the pass must not kill.
    fakeMs += kCommandTimeLimitMs - 1;
    commandService();
    EXPECT_TRUE(fakes::killed.empty()) << "within its limit";
    // Reaching the limit exactly triggers the kill.
    fakeMs += 1;
    fakes::logLines.clear();
    commandService();
    // 1000 is the pid of the first program started.
    EXPECT_EQ(fakes::killed, std::vector<pid_t>{1000});
    EXPECT_EQ(fakes::logLines, (Lines{"rCommand still running after 20 s, killed: /etc/init.d/S91smb restart\n",
                                      "iexecute next\n"}))
        << "the killed one has ended, the next starts";
    fakes::finish(1);
    // With "next" ended, a long wait must not bring a second kill.
    fakeMs += 60000;
    commandService();
    EXPECT_EQ(fakes::killed.size(), 1u);
    EXPECT_TRUE(commandIdle());
}

TEST_F(CommandQueue, AKilledProgramThatLingersIsWaitedForWithoutASecondKill)
{
    fakes::holdPrograms = true;
    // The fake kill leaves the program running, so the queue has to keep waiting on it.
    fakes::killEnds = false; // still there after the kill (an uninterruptible wait)
    run({"hung"});
    run({"next"});
    fakeMs += kCommandTimeLimitMs;
    commandService();
    // Three further one-second passes past the limit: no second kill and "next" must not start.
    for (int pass = 0; pass < 3; ++pass) {
        fakeMs += 1000;
        commandService();
    }
    EXPECT_EQ(fakes::killed.size(), 1u);
    EXPECT_EQ(fakes::commands, Lines{"hung"}) << "the next waits until it has really ended";
    // Marks pid 1000 as ended, which lets the next pass start "next".
    fakes::programs[1000] = false;
    commandService();
    EXPECT_EQ(fakes::commands, (Lines{"hung", "next"}));
}

TEST_F(CommandQueue, AProgramThatCannotStartIsPassedOver)
{
    // Starting the named program fails: it is logged but never recorded as started, and the queue
    // moves straight on.
    fakes::failToStart = "missing";
    run({"missing", "arg"});
    run({"after"});
    EXPECT_EQ(fakes::commands, Lines{"after"});
    // Programs are not held here, so "after" ends and the queue is idle.
    EXPECT_TRUE(commandIdle());
    EXPECT_EQ(fakes::logLines, (Lines{"iexecute missing arg\n", "iexecute after\n"}));
}

TEST_F(CommandQueue, AFullQueueTakesNothingMore)
{
    fakes::holdPrograms = true;
    run({"running"});
    const char* argv[] = {"queued", nullptr};
    size_t room = commandRoom();
    // The running program takes no queue slot, so the whole capacity is free.
    EXPECT_EQ(room, kCommandQueueSteps);
    for (size_t i = 0; i < room; ++i)
        ASSERT_TRUE(runCommand(argv));
    EXPECT_EQ(commandRoom(), 0u);
    EXPECT_FALSE(runCommand(argv));
    // A file install needs a slot too.
    EXPECT_FALSE(commandQueueInstall("/a", "/b"));
    std::string big(kCommandStepBytes, 'x');
    // Ending the running program frees a slot, so the refusal below comes from the step's size and
    // not from a full queue.
    fakes::finish(0);
    commandService();
    const char* tooBig[] = {big.c_str(), nullptr};
    EXPECT_FALSE(runCommand(tooBig)) << "arguments that do not fit a step";
}

TEST_F(CommandQueue, ShutdownDropsWhatHasNotBegunAndItsFilesLeavesTheRunningOne)
{
    fakes::holdPrograms = true;
    run({"running"});
    folder.write("staged", "x");
    std::string staged = folder.file("staged");
    ASSERT_TRUE(commandQueueInstall(staged.c_str(), folder.file("final").c_str()));
    run({"later"});
    fakes::logLines.clear();
    commandShutdown();
    // The two not run are the file install and "later".
    EXPECT_EQ(fakes::logLines, Lines{"rStopping with 2 commands not run\n"});
    EXPECT_TRUE(fakes::killed.empty()) << "left to finish on its own";
    EXPECT_NE(access(staged.c_str(), F_OK), 0) << "the file written aside is removed";
    EXPECT_TRUE(commandIdle());
    EXPECT_EQ(fakes::commands, Lines{"running"});
}

TEST_F(CommandQueue, EndedBackgroundProgramsAreCollected)
{
    fakes::holdPrograms = true;
    run({"udhcpc"}, CommandMode::Background);
    EXPECT_TRUE(commandIdle()) << "nothing waits on a background program";
    fakes::endChecks.clear();
    // An ended background pid is checked on each reap until it has been collected.
    commandReapFinished();
    EXPECT_EQ(fakes::endChecks, std::vector<pid_t>{1000});
    fakes::finish(0);
    commandReapFinished();
    fakes::endChecks.clear();
    commandReapFinished();
    EXPECT_TRUE(fakes::endChecks.empty()) << "collected once ended, never asked about again";
}

TEST(RunCommand, CommandTextIsCutTo254Characters)
{
    std::string long1(200, 'a');
    std::string long2(100, 'b');
    const char* argv[] = {"prog", long1.c_str(), long2.c_str(), nullptr};
    char line[400];
    commandFormatLine(line, sizeof line, argv, CommandMode::Wait);
    // "prog " plus 200 a's, a space and 100 b's is 306 characters, cut to the first 254.
    EXPECT_EQ(std::string(line), ("prog " + long1 + " " + long2).substr(0, 254));
    commandFormatLine(line, sizeof line, argv, CommandMode::Background);
    // The background " &" still ends up within the 254 characters.
    EXPECT_EQ(strlen(line), 254u);
    char small[8];
    commandFormatLine(small, sizeof small, argv, CommandMode::Wait);
    // An 8-byte buffer holds 7 characters and the terminating NUL.
    EXPECT_STREQ(small, "prog aa");
}

// The system's own runner: a real program in the background of the loop.
TEST(RunCommand, TheSystemRunnerStartsWatchesAndKills)
{
    // Uses the real system runner, with no fakes installed.
    commandRunnerRestore();
    CommandRunner& runner = commandRunner();
    const char* sleeper[] = {"sleep", "30", nullptr};
    pid_t pid = runner.start(sleeper, CommandMode::Wait);
    ASSERT_GT(pid, 0);
    // (Under an emulator the child may still be on its way to its exec.)
    bool ownGroup = false;
    // Polls up to 200 times every 10 ms, about 2 s, for the child to become its own process-group
    // leader.
    for (int i = 0; i < 200 && !ownGroup; ++i) {
        ownGroup = getpgid(pid) == pid;
        if (!ownGroup)
            usleep(10 * 1000);
    }
    EXPECT_TRUE(ownGroup) << "a process group of its own";
    EXPECT_FALSE(runner.ended(pid));
    // A negative watch is allowed; the readability check below is then skipped.
    int watch = runner.watch(pid);
    runner.kill(pid);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = runner.ended(pid);
        if (!ended)
            usleep(10 * 1000);
    }
    EXPECT_TRUE(ended);
    if (watch >= 0) {
        pollfd p{watch, POLLIN, 0};
        // A zero timeout makes poll report only what is ready at that moment.
        EXPECT_EQ(poll(&p, 1, 0), 1) << "the watch turns readable at the end";
        close(watch);
    }
    // A program that is not there does not start; under an emulator that
    // cannot tell the start from the exec, it ends at once instead.
    const char* missing[] = {"/nonexistent/program", nullptr};
    // Either start returns -1, or it returns a pid that must end on its own.
    pid_t none = runner.start(missing, CommandMode::Wait);
    if (none > 0) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = runner.ended(none);
            if (!gone)
                usleep(10 * 1000);
        }
        EXPECT_TRUE(gone) << "a program that is not there runs";
    } else {
        EXPECT_EQ(none, -1);
    }
}

} // namespace
