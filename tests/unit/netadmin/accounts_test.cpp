#include "netadmin/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netadmin_fakes.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kWeb(32, 'W');
const std::string kSamba(32, 'S');
const std::string kPair = kWeb + "|" + kSamba;
const std::string kNoLm(32, 'X');
const std::string kNoPassword = "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX";

struct Group {
    std::string name;
    gid_t gid;
};

// The process's own group: giving a file to it changes nothing, so the
// tests that are not about the group do not depend on the machine's groups.
std::string ownGroupName()
{
    const struct group* g = getgrgid(getegid());
    return g != nullptr ? g->gr_name : "";
}

// A group other than the process's own that it may give a file to: any
// group for root, one of its supplementary groups otherwise.
std::optional<Group> otherGroup()
{
    std::vector<gid_t> mine(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    mine.resize(static_cast<size_t>(getgroups(static_cast<int>(mine.size()), mine.data())));
    std::optional<Group> found;
    setgrent();
    for (const struct group* g = getgrent(); g != nullptr && !found; g = getgrent()) {
        bool allowed = geteuid() == 0 || std::find(mine.begin(), mine.end(), g->gr_gid) != mine.end();
        if (g->gr_gid != getegid() && allowed)
            found = Group{g->gr_name, g->gr_gid};
    }
    endgrent();
    return found;
}

class Accounts : public testing::Test {
protected:
    fakes::Installed installed;
    fakes::ScratchFolder folder;
    std::string smbPasswd = folder.file("smbpasswd");
    std::string webUser = folder.file("lighttpd.user");
    std::string ownGroup = ownGroupName();
    AccountState account{}; // zeroed, as the daemon's static one is

    void SetUp() override
    {
        account.smbPasswdPath = smbPasswd.c_str();
        account.webUserPath = webUser.c_str();
        account.webServerGroup = ownGroup.c_str();
    }

    struct Outcome {
        Lines commands;
        std::string printed;
    };
    Outcome set(const std::string& name, const std::string& pair)
    {
        fakes::commands.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(setAccount(account, name.c_str(), pair.c_str()), ClinkStatus::Ok);
        return {fakes::commands, testing::internal::GetCapturedStdout()};
    }
};

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

gid_t groupOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_gid;
}

Lines accountCommands(const std::string& name, int id)
{
    return {"deluser|" + name, "adduser|-u|" + std::to_string(id) + "|-s|/bin/true|-D|-H|" + name,
            "/etc/init.d/S91smb|restart"};
}

TEST_F(Accounts, NameFirstThenPairThenChanges)
{
    // The name alone: stored, nothing run or written.
    Outcome nameOnly = set("operator", "");
    EXPECT_EQ(nameOnly.commands, Lines{});
    EXPECT_EQ(nameOnly.printed, "");
    EXPECT_FALSE(std::filesystem::exists(smbPasswd));
    EXPECT_STREQ(account.userName, "operator");

    // Then the pair.
    fakes::logLines.clear();
    Outcome pair = set("operator", kPair);
    EXPECT_EQ(pair.commands, accountCommands("operator", 1001));
    EXPECT_EQ(pair.printed, "Deleting user: operator\n"
                            "execute deluser operator\n"
                            "execute adduser -u 1001 -s /bin/true -D -H operator\n"
                            "Adding user: operator\n"
                            "execute /etc/init.d/S91smb restart\n");
    EXPECT_EQ(fakes::logLines,
              (Lines{"iDeleting user: operator\n", "iexecute deluser operator\n",
                     "iexecute adduser -u 1001 -s /bin/true -D -H operator\n", "iAdding user: operator\n",
                     "iexecute /etc/init.d/S91smb restart\n"}));
    EXPECT_EQ(fakes::readFile(smbPasswd), "operator:1001:" + kNoLm + ":" + kSamba + ":[UX         ]:LCT-0:\n");
    EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + kWeb + "\n");
    EXPECT_EQ(modeOf(smbPasswd), S_IFREG | 0600);
    EXPECT_EQ(modeOf(webUser), S_IFREG | 0640);
    EXPECT_EQ(account.nextUserId, 1003);

    // The same pair again: nothing.
    EXPECT_EQ(set("operator", kPair).commands, Lines{});
    EXPECT_EQ(account.nextUserId, 1003);

    // A new name with the same pair.
    EXPECT_EQ(set("engineer", kPair).commands, accountCommands("engineer", 1003));
    EXPECT_EQ(fakes::readFile(smbPasswd), "engineer:1003:" + kNoLm + ":" + kSamba + ":[UX         ]:LCT-0:\n");
    EXPECT_EQ(fakes::readFile(webUser), "engineer:kex480:" + kWeb + "\n");
    EXPECT_EQ(account.nextUserId, 1005);

    // A new pair with the stored name.
    std::string other = std::string(32, 'w') + ":" + std::string(32, 's');
    EXPECT_EQ(set("engineer", other).commands, accountCommands("engineer", 1005));
    EXPECT_EQ(fakes::readFile(webUser), "engineer:kex480:" + std::string(32, 'w') + "\n");

    // Only the files of this folder were made: no temporary file is left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path))
        files += 1;
    EXPECT_EQ(files, 2u);
}

TEST_F(Accounts, PairWithoutSambaHalfMeansNoPassword)
{
    struct Case {
        const char* what;
        std::string pair;
        std::string web;
        bool warning;
    };
    const Case cases[] = {
        {"32 characters", kWeb, kWeb, true},
        {"33 characters", kWeb + "|", kWeb, true},
        {"Samba half begins with X", kWeb + "|X" + std::string(31, 'S'), kWeb, false},
        {"short pair", "abc", "abc", true},
    };
    for (const Case& c : cases) {
        account = AccountState{};
        account.smbPasswdPath = smbPasswd.c_str();
        account.webUserPath = webUser.c_str();
        account.webServerGroup = ownGroup.c_str();
        set("operator", "");
        Outcome o = set("operator", c.pair);
        EXPECT_EQ(o.commands, accountCommands("operator", 1001)) << c.what;
        EXPECT_EQ(o.printed.find("####### WARNING : EMPTY PASSWORD SENT!!!") != std::string::npos, c.warning)
            << c.what;
        EXPECT_EQ(fakes::readFile(smbPasswd),
                  "operator:1001:" + kNoPassword + ":" + kNoPassword + ":[UXN        ]:LCT-0:\n")
            << c.what;
        EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + c.web + "\n") << c.what;
    }
}

TEST_F(Accounts, WarningHasNoLineEnd)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeSmbPasswd(smbPasswd.c_str(), "operator", "", 1001), ClinkStatus::Ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "####### WARNING : EMPTY PASSWORD SENT!!!");
}

TEST_F(Accounts, TextsAreCutToTheirFields)
{
    std::string longName(40, 'n');
    std::string longPair = kPair + "tail";
    set(longName, longPair);
    EXPECT_EQ(std::string(account.userName), std::string(31, 'n'));
    EXPECT_EQ(std::string(account.passwordPair), kPair);
    EXPECT_EQ(std::string(account.sambaHash), kSamba);
    // Cut, they equal what is stored: nothing changed.
    EXPECT_EQ(set(longName, longPair).commands, Lines{});
}

TEST_F(Accounts, FilesAreReplacedWithoutFollowingLinks)
{
    std::string target = folder.file("target");
    folder.write("target", "must stay\n");
    ASSERT_EQ(symlink(target.c_str(), smbPasswd.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), webUser.c_str()), 0);
    folder.write("unrelated", "x");

    mode_t old = umask(077);
    EXPECT_EQ(writeSmbPasswd(smbPasswd.c_str(), "operator", kSamba.c_str(), 1001), ClinkStatus::Ok);
    EXPECT_EQ(writeWebUserFile(webUser.c_str(), "operator", kWeb.c_str(), ownGroup.c_str()), ClinkStatus::Ok);
    umask(old);

    EXPECT_EQ(fakes::readFile(target), "must stay\n");
    EXPECT_EQ(modeOf(smbPasswd), S_IFREG | 0600);
    EXPECT_EQ(modeOf(webUser), S_IFREG | 0640); // whatever the umask
    EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + kWeb + "\n");
}

TEST_F(Accounts, UnwritableFilesFailButTheAccountGoesOn)
{
    std::string missing = folder.file("no-such-folder/smbpasswd");
    std::string missingWeb = folder.file("no-such-folder/lighttpd.user");
    EXPECT_EQ(writeSmbPasswd(missing.c_str(), "operator", kSamba.c_str(), 1001), ClinkStatus::Failure);
    EXPECT_EQ(writeWebUserFile(missingWeb.c_str(), "operator", kWeb.c_str(), ownGroup.c_str()), ClinkStatus::Failure);

    account.smbPasswdPath = missing.c_str();
    account.webUserPath = missingWeb.c_str();
    set("operator", "");
    EXPECT_EQ(set("operator", kPair).commands, accountCommands("operator", 1001));
    EXPECT_EQ(account.nextUserId, 1003);
}

TEST_F(Accounts, WebUserFileGoesToTheWebServersGroupAndNoOtherReader)
{
    std::optional<Group> other = otherGroup();
    if (!other)
        GTEST_SKIP() << "no group besides its own that this process may give a file to";

    struct Case {
        const char* what;
        std::string group;
        gid_t gid;
        Lines reported;
    };
    const std::string missing = "no-such-group-here";
    const Case cases[] = {
        {"the web server's group", other->name, other->gid, {}},
        {"a group the system lacks: the file stays the daemon's", missing, getegid(),
         {"rCan't give " + webUser + " to group " + missing + "\n"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(webUser);
        fakes::logLines.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(writeWebUserFile(webUser.c_str(), "operator", kWeb.c_str(), c.group.c_str()), ClinkStatus::Ok)
            << c.what;
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(groupOf(webUser), c.gid) << c.what;
        EXPECT_EQ(modeOf(webUser), S_IFREG | 0640) << c.what;
        EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + kWeb + "\n") << c.what;
        EXPECT_EQ(fakes::logLines, c.reported) << c.what;
        EXPECT_EQ(printed, c.reported.empty() ? "" : c.reported[0].substr(1)) << c.what;
    }

    // The account hands its file to the group it names; the file-sharing
    // one stays the daemon's own, readable by its owner only.
    account.webServerGroup = other->name.c_str();
    set("operator", kPair);
    EXPECT_EQ(groupOf(webUser), other->gid);
    EXPECT_EQ(modeOf(webUser), S_IFREG | 0640);
    EXPECT_EQ(groupOf(smbPasswd), getegid());
}

} // namespace
