#include "log/log_channel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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
        unlink("/tmp/Tkex480.log");
    }
};

TEST_F(LogChannelTest, StampFormat)
{
    char stamp[9];
    logFormatStamp(stamp, 1700000007, 45123);
    EXPECT_STREQ(stamp, "   7.045");
    logFormatStamp(stamp, 12345, 999999);
    EXPECT_STREQ(stamp, "2345.999");
}

TEST_F(LogChannelTest, OutputsZeroComposesButEmitsNothing)
{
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
    logLine('r', "%s", "100%s done %d\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "r 100%s done %d\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "r 100%s done %d\n");
}

TEST_F(LogChannelTest, FileGetsStampedLinesAndIsTruncatedAtOpen)
{
    const char* path = "/tmp/Tkex480.log";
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
    ASSERT_EQ(n, (12u + 4u) + (12u + 3u));
    EXPECT_EQ(bytes[4], '.');
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(bytes[9], 'T');
    EXPECT_EQ(bytes[10], 'i');
    EXPECT_EQ(bytes[11], ' ');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 12), 4), "abc\n");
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
    EXPECT_EQ(captured[0].size(), 1u + 1003u);
}

TEST_F(LogChannelTest, NoTagMeansNoLogging)
{
    logChannel().capture = capture;
    logLine('i', "nothing\n");
    EXPECT_TRUE(captured.empty());
}

} // namespace
