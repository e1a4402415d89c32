/*
 * Exercises the logging channel end to end. logOpen picks the outputs and a one-character tag.
 * logLine and logText compose a line and hand it to each open output, to the ring and to the
 * capture hook when one is set. logParseOutputs turns a comma-separated setting into output bits.
 * The fixture calls logReset before and after every test so that no test sees another's outputs,
 * tag or ring lines, and tests that inspect composed text set logChannel().capture after logOpen.
 */
#include "log/log_channel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Lines the capture hook has received, each stored as its level character followed by the composed
// text; cleared in SetUp.
std::vector<std::string> captured;
void capture(char level, const char* text) { captured.push_back(std::string(1, level) + text); }

class LogChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        logReset();
        captured.clear();
    }
    void TearDown() override
    {
        logReset();
        // Both the live log file and the copy that rotation renames it to are removed, so a file
        // left by one test cannot change the sizes measured in the next.
        unlink("/tmp/Tkex480.log");
        unlink("/tmp/Tkex480.log.1");
    }
};

// Returns the file's size in bytes, or -1 when stat fails, which the rotation tests use to tell
// that no rotated copy exists yet.
off_t sizeOf(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 ? info.st_size : -1;
}

TEST_F(LogChannelTest, StampFormat)
{
    char stamp[9];
    // Seconds are kept modulo 10000, right-aligned in four places, then the second value divided
    // by 1000 in three digits: 1700000007 gives 7 and 45123 gives 045, hence "   7.045"; 12345
    // gives 2345 and 999999 gives 999. Nine bytes hold the eight characters and the terminator.
    logFormatStamp(stamp, 1700000007, 45123);
    EXPECT_STREQ(stamp, "   7.045");
    logFormatStamp(stamp, 12345, 999999);
    EXPECT_STREQ(stamp, "2345.999");
}

TEST_F(LogChannelTest, OutputsZeroComposesButEmitsNothing)
{
    // With no outputs the open still succeeds, so lines are composed and reach the capture hook
    // while nothing is written to standard output or standard error.
    ASSERT_TRUE(logOpen(0, 'F'));
    logChannel().capture = capture;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logLine('i', "Open serial port - ok\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(captured, std::vector<std::string>{"iOpen serial port - ok\n"});
}

TEST_F(LogChannelTest, StdoutAndStderrGetLevelSpaceTextUnchanged)
{
    ASSERT_TRUE(logOpen(LogToStdout | LogToStderr, 'F'));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The text is passed as the argument to "%s", so its own % sequences are not expanded; both
    // streams get the level, one space and the text, with no stamp.
    logLine('r', "%s", "100%s done %d\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "r 100%s done %d\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "r 100%s done %d\n");
}

TEST_F(LogChannelTest, FileGetsStampedLinesAndIsTruncatedAtOpen)
{
    const char* path = "/tmp/Tkex480.log";
    // The file is filled before logOpen so that the size check afterwards shows truncation rather
    // than appending.
    FILE* old = fopen(path, "w");
    ASSERT_NE(old, nullptr);
    fputs("stale content from a previous run\n", old);
    fclose(old);

    ASSERT_TRUE(logOpen(LogToFile, 'T'));
    struct stat info {};
    ASSERT_EQ(stat(path, &info), 0);
    EXPECT_EQ(info.st_size, 0);

    logLine('i', "abc\n");
    logLine('r', "de\n");
    FILE* file = fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    unsigned char bytes[64];
    size_t n = fread(bytes, 1, sizeof bytes, file);
    fclose(file);
    // Each file record is a 12-byte head plus the text: "abc\n" takes 16 bytes and "de\n" takes
    // 15.
    ASSERT_EQ(n, (12u + 4u) + (12u + 3u));
    // The head is the 8-character stamp with its dot at offset 4, a zero byte, the tag given to
    // logOpen, the level and a space, so the text starts at offset 12.
    EXPECT_EQ(bytes[4], '.');
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(bytes[9], 'T');
    EXPECT_EQ(bytes[10], 'i');
    EXPECT_EQ(bytes[11], ' ');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 12), 4), "abc\n");
    // The second record starts at offset 16, which puts its level at 16 + 10 and its text at 28.
    EXPECT_EQ(bytes[16 + 10], 'r');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 28), 3), "de\n");
}

TEST_F(LogChannelTest, FileOpenDoesNotFollowAPlantedLink)
{
    const char* path = "/tmp/Tkex480.log";
    char target[] = "/tmp/log-target-XXXXXX";
    int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    unlink(path);
    // The log path is now a link to a file holding four bytes; logOpen must refuse it, leave
    // LogToFile out of the open outputs and leave the target untouched.
    ASSERT_EQ(symlink(target, path), 0);
    logOpen(LogToFile, 'T');
    EXPECT_EQ(logChannel().outputs & LogToFile, 0u);
    struct stat info {};
    ASSERT_EQ(stat(target, &info), 0);
    EXPECT_EQ(info.st_size, 4); // not truncated through the link
    unlink(target);
}

TEST_F(LogChannelTest, SecondOpenOfAnOpenOutputIsRefused)
{
    ASSERT_TRUE(logOpen(LogToStdout, 'F'));
    // Opening an output that is already open returns false, while adding a different output
    // succeeds; only the first open sets the tag.
    EXPECT_FALSE(logOpen(LogToStdout, 'F'));
    EXPECT_TRUE(logOpen(LogToStderr, 'X'));
    EXPECT_EQ(logChannel().tag, 'F'); // the first open's tag stays
}

TEST_F(LogChannelTest, OverlongLineIsCut)
{
    ASSERT_TRUE(logOpen(0, 'F'));
    logChannel().capture = capture;
    std::string text(3000, 'x');
    logLine('i', "%s", text.c_str());
    ASSERT_EQ(captured.size(), 1u);
    // The capture entry holds the level character plus at most 1003 bytes of text, so the
    // 3000-character line is cut to that length.
    EXPECT_EQ(captured[0].size(), 1u + 1003u);
}

// A head and a text make the line the formatter makes of "<head>%s\n",
// cut at the same place, and it reaches the ring as well.
TEST_F(LogChannelTest, HeadAndTextMakeTheLineTheFormatterMakes)
{
    ASSERT_TRUE(logOpen(0, 'F'));
    logChannel().capture = capture;
    // "Param " is 6 bytes, so 996 'u' plus the line feed make exactly 1003 bytes and nothing is
    // cut, while 997 'u' push the line feed past the cut.
    struct Case {
        const char* what;
        std::string head;
        std::string text;
    } cases[] = {
        {"a request", "Param ", "/brambleworks/tmcode"},
        {"an empty text", "HTML ### ", ""},
        {"a line feed inside", "HTML ### ", "Access-Control-Allow-Origin: *\r\n\r\n01:00:00:00"},
        {"the text reaches the cut", "Param ", std::string(1003 - 7, 'u')},
        {"the line feed is cut", "Param ", std::string(1003 - 6, 'u')},
        {"the text is cut", "HTML ### ", std::string(3000, 'x')},
        {"the head is cut", std::string(1100, 'h'), "after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        captured.clear();
        // Reads the text of the newest ring entry, which the ring stores without its final line
        // feed.
        auto newestInRing = [] { return std::string(logRingLine(logRing(), logRingNewest(logRing()))->text); };
        // The head is spliced into the format string, so the formatter's output, cut included, is
        // the reference that logText must match byte for byte.
        logLine('i', (c.head + "%s\n").c_str(), c.text.c_str());
        std::string formatted = newestInRing();
        // logText takes the head and the text separately and adds the line feed itself; its
        // capture entry and its ring entry must equal those of the formatted call.
        logText('i', c.head.c_str(), c.text.c_str());
        ASSERT_EQ(captured.size(), 2u);
        EXPECT_EQ(captured[1], captured[0]);
        EXPECT_LE(captured[1].size(), 1u + 1003u);
        EXPECT_EQ(newestInRing(), formatted);
    }
}

TEST_F(LogChannelTest, NoTagMeansNoLogging)
{
    logChannel().capture = capture;
    // With no logOpen the channel has no tag, and logLine drops the line before it reaches the
    // capture hook.
    logLine('i', "nothing\n");
    EXPECT_TRUE(captured.empty());
}

TEST_F(LogChannelTest, TheSettingNamesTheOutputs)
{
    struct Case {
        const char* value; // nullptr: not set
        bool good;
        uint32_t outputs;
        const char* bad;
    } cases[] = {
        {nullptr, true, 0, ""},
        {"", true, 0, ""},
        {"mcast", true, LogToMulticast, ""},
        {"file", true, LogToFile, ""},
        {"stdout", true, LogToStdout, ""},
        {"stderr", true, LogToStderr, ""},
        {"mcast,file,stdout,stderr", true, LogToMulticast | LogToFile | LogToStdout | LogToStderr, ""},
        {" file , stderr ", true, LogToFile | LogToStderr, ""},
        {"file,file,", true, LogToFile, ""},
        {"file,syslog", false, 0, "syslog"},
        {"FILE", false, 0, "FILE"},
        {"mcast;file", false, 0, "mcast;file"},
        {"stdout,std", false, 0, "std"},
    };
    for (const Case& c : cases) {
        // outputs and bad start with values the parser must overwrite, so each case also shows
        // that outputs becomes 0 on failure and that bad is emptied on success.
        uint32_t outputs = 99;
        char bad[16] = "x";
        // Names are split at commas, trimmed of surrounding spaces and matched case-sensitively.
        // Repeats and an empty name after a trailing comma are accepted. The first unknown name is
        // copied to bad, as "std" after a valid "stdout" shows. A ';' is not a separator, so
        // "mcast;file" is read as one unknown name.
        EXPECT_EQ(logParseOutputs(c.value, outputs, bad, sizeof bad), c.good) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(outputs, c.outputs) << (c.value ? c.value : "(unset)");
        EXPECT_STREQ(bad, c.bad) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(LogChannelTest, EveryLineReachesTheRingWhateverOutputsAreOpen)
{
    ASSERT_TRUE(logOpen(0, 'F'));
    // No outputs are open, yet both lines are pushed to the ring, numbered from 1.
    logLine('i', "Open serial port - ok\n");
    logLine('r', "Serial read timed out!\n");
    const LogRing& ring = logRing();
    ASSERT_EQ(logRingNewest(ring), 2u);
    const LogRingLine* first = logRingLine(ring, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->level, 'i');
    // The ring entry drops the trailing line feed the caller wrote.
    EXPECT_STREQ(first->text, "Open serial port - ok");
    EXPECT_STREQ(logRingLine(ring, 2)->text, "Serial read timed out!");
    EXPECT_EQ(logRingLine(ring, 2)->level, 'r');
    EXPECT_GT(logRingLine(ring, 2)->timeMs, 1600000000000);
}

TEST_F(LogChannelTest, TheFileKeepsItsBoundAndOneOlderCopy)
{
    const char* path = "/tmp/Tkex480.log";
    const char* older = "/tmp/Tkex480.log.1";
    unlink(older);
    ASSERT_TRUE(logOpen(LogToFile, 'T'));
    // 100-byte records (12 of stamp and head, 88 of text): 2621 fit the bound.
    std::string text(87, 'a');
    // perFile records of 100 bytes fill the file to perFile * 100 bytes, which is just under the
    // bound.
    uint32_t perFile = kLogFileLimit / 100;
    for (uint32_t i = 0; i < perFile; ++i)
        logLine('i', "%s\n", text.c_str());
    EXPECT_EQ(sizeOf(path), static_cast<off_t>(perFile * 100));
    EXPECT_EQ(sizeOf(older), -1) << "rotated before the bound";
    // 44 bytes still fit below the bound; 45 would pass it.
    logLine('i', "%s\n", std::string(31, 'c').c_str());
    // A write that brings the file exactly to kLogFileLimit does not rotate it; rotation waits
    // until the next record would pass the bound.
    EXPECT_EQ(sizeOf(path), static_cast<off_t>(kLogFileLimit));
    EXPECT_EQ(sizeOf(older), -1) << "rotated at the bound exactly";
    logLine('i', "%s\n", "the first line of the new file");
    EXPECT_EQ(sizeOf(older), static_cast<off_t>(kLogFileLimit));
    // The full file was renamed to the older copy, and the new file holds only this record: a
    // 12-byte head, 30 characters and the line feed.
    EXPECT_EQ(sizeOf(path), 12 + 31);
    // The next rotation replaces the older copy: never more than two files.
    for (uint32_t i = 0; i < perFile; ++i)
        logLine('i', "%s\n", text.c_str());
    EXPECT_LE(sizeOf(path), static_cast<off_t>(kLogFileLimit));
    EXPECT_LE(sizeOf(older), static_cast<off_t>(kLogFileLimit));
    // The file output stays open through a second rotation.
    EXPECT_NE(logChannel().outputs & LogToFile, 0u);
}

TEST_F(LogChannelTest, RotationFollowsNoLinkPlantedWhereTheOlderCopyGoes)
{
    const char* path = "/tmp/Tkex480.log";
    const char* older = "/tmp/Tkex480.log.1";
    char target[] = "/tmp/log-target-XXXXXX";
    int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    unlink(older);
    // The older copy's path is a link to a file holding four bytes; rotation must replace the link
    // with the renamed log instead of writing through it.
    ASSERT_EQ(symlink(target, older), 0);
    ASSERT_TRUE(logOpen(LogToFile, 'T'));
    std::string text(1000, 'b');
    // Each record is 12 + 1000 + 1 bytes, so this many records pass kLogFileLimit and force at
    // least one rotation.
    for (uint32_t i = 0; i < kLogFileLimit / 1000 + 2; ++i)
        logLine('i', "%s\n", text.c_str());
    EXPECT_EQ(sizeOf(target), 4) << "the planted link's target was written or truncated";
    struct stat info {};
    ASSERT_EQ(lstat(older, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the older copy is the file itself, in place of the link";
    EXPECT_GT(sizeOf(path), 0);
    unlink(target);
}

} // namespace
