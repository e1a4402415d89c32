#include "netadmin/run_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netadmin_fakes.h"

namespace {

TEST(RunCommand, LogsAndPrintsTheCommandLineThenRunsTheVector)
{
    fakes::Installed installed;
    const char* argv[] = {"/sbin/udhcpc", "-h", "two words", nullptr};
    testing::internal::CaptureStdout();
    runCommand(argv, CommandMode::Background);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "execute /sbin/udhcpc -h two words &\n");
    EXPECT_EQ(fakes::logLines, std::vector<std::string>{"iexecute /sbin/udhcpc -h two words &\n"});
    EXPECT_EQ(fakes::commands, std::vector<std::string>{"/sbin/udhcpc|-h|two words &"});
    EXPECT_EQ(fakes::reaps, 1); // ended background commands are collected first
}

TEST(RunCommand, CommandTextIsCutTo254Characters)
{
    std::string long1(200, 'a');
    std::string long2(100, 'b');
    const char* argv[] = {"prog", long1.c_str(), long2.c_str(), nullptr};
    char line[400];
    commandFormatLine(line, sizeof line, argv, CommandMode::Wait);
    EXPECT_EQ(std::string(line), ("prog " + long1 + " " + long2).substr(0, 254));
    commandFormatLine(line, sizeof line, argv, CommandMode::Background);
    EXPECT_EQ(strlen(line), 254u);
    char small[8];
    commandFormatLine(small, sizeof small, argv, CommandMode::Wait);
    EXPECT_STREQ(small, "prog aa");
}

} // namespace
