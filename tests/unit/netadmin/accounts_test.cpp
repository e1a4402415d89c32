/*
 * Drives the account handling that turns a user name and a hash pair from the host into a system
 * account and two files. accountSet stores the name and the pair as they arrive. Once both are
 * present and differ from what was last applied, it runs deluser, adduser and the
 * /etc/init.d/S91smb restart through the recorded commands, then rewrites the file-sharing
 * password file and the web user file. Each test points an AccountState at files in a scratch
 * folder and at an account list of its own. set() captures the commands run and the text printed
 * for one call, and checks also read the files, the stored state and fakes::logLines.
 */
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

// The web and Samba halves are 32 characters each, and kPair joins them with a single '|'
// separator.
const std::string kWeb(32, 'W');
const std::string kSamba(32, 'S');
const std::string kPair = kWeb + "|" + kSamba;
// kNoLm is what the password file carries in the first hash field beside a Samba hash; kNoPassword
// fills both hash fields when no Samba half was sent.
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
    // Empty when the process's group has no entry in the group database.
    const struct group* g = getgrgid(getegid());
    return g != nullptr ? g->gr_name : "";
}

// A group other than the process's own that it may give a file to: any
// group for root, one of its supplementary groups otherwise.
std::optional<Group> otherGroup()
{
    // getgroups(0, nullptr) gives the count of supplementary groups; one spare slot is allocated,
    // and the vector is then shrunk to the count actually returned.
    std::vector<gid_t> mine(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    mine.resize(static_cast<size_t>(getgroups(static_cast<int>(mine.size()), mine.data())));
    std::optional<Group> found;
    setgrent();
    for (const struct group* g = getgrent(); g != nullptr && !found; g = getgrent()) {
        // Root may give a file to any group; other users only to a group they belong to.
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
    // Members are initialised in declaration order, so folder and lists must stay declared before
    // the paths built from them.
    std::string smbPasswd = folder.file("smbpasswd");
    std::string webUser = folder.file("lighttpd.user");
    std::string ownGroup = ownGroupName();
    // The system's accounts, whatever this machine lists, apart from the
    // folder the account files go to.
    fakes::ScratchFolder lists;
    std::string passwd = lists.file("passwd");
    AccountState account{}; // zeroed, as the daemon's static one is

    void SetUp() override
    {
        // The list holds ids below 1000, id 65534 and id 1000, the boundaries accountIsSystem
        // decides on.
        lists.write("passwd", "root:x:0:0:root:/root:/bin/sh\n"
                               "daemon:x:1:1:daemon:/usr/sbin:/bin/false\n"
                               "sysop:x:999:999::/var:/bin/false\n"
                               "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
                               "staff:x:1000:1000::/home/staff:/bin/sh\n"
                               "operator-old:x:12:12::/:/bin/false\n");
        fresh();
    }
    // Resets the state and points it at this test's files. The paths are c_str pointers into
    // fixture members, so they stay valid as long as the fixture lives.
    void fresh()
    {
        account = AccountState{};
        account.smbPasswdPath = smbPasswd.c_str();
        account.webUserPath = webUser.c_str();
        account.webServerGroup = ownGroup.c_str();
        account.passwdPath = passwd.c_str();
    }

    struct Outcome {
        Lines commands;
        std::string printed;
    };
    // Clears the recorded commands and captures standard output around one accountSet call,
    // checking the status it returns against expected.
    Outcome set(const std::string& name, const std::string& pair, ClinkStatus expected = ClinkStatus::Ok)
    {
        fakes::commands.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(accountSet(account, name.c_str(), pair.c_str()), expected) << name << " / " << pair;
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

// The commands that one applied account runs, in order, with fields joined by '|': delete any user
// of that name, add it with the given id and /bin/true as its shell, then restart the file-sharing
// service.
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
    // The first applied account gets id 1001.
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
    // The password file line holds the name, the id, kNoLm, the Samba half and the account flags;
    // the web file line holds the name, the literal kex480 and the web half.
    EXPECT_EQ(fakes::readFile(smbPasswd), "operator:1001:" + kNoLm + ":" + kSamba + ":[UX         ]:LCT-0:\n");
    EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + kWeb + "\n");
    // The password file is readable by its owner only, while the web user file is readable by its
    // group as well.
    EXPECT_EQ(modeOf(smbPasswd), S_IFREG | 0600);
    EXPECT_EQ(modeOf(webUser), S_IFREG | 0640);
    // Here nextUserId advances by two for each applied account, so the next account gets 1003.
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
    // Only the two account files remain in the folder, so anything written on the way was renamed
    // into place or removed.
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
    // The first 32 characters are the web half. Without a Samba half after the separator, or with
    // one that begins with X, the password file gets kNoPassword in both fields and the N flag.
    // The warning is printed in every case but the X one.
    const Case cases[] = {
        {"32 characters", kWeb, kWeb, true},
        {"33 characters", kWeb + "|", kWeb, true},
        {"Samba half begins with X", kWeb + "|X" + std::string(31, 'S'), kWeb, false},
        {"short pair", "abc", "abc", true},
    };
    for (const Case& c : cases) {
        fresh();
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
    // An empty Samba hash prints the warning with no line end.
    EXPECT_EQ(accountWriteSmbPasswd(smbPasswd.c_str(), "operator", "", 1001), ClinkStatus::Ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "####### WARNING : EMPTY PASSWORD SENT!!!");
}

TEST_F(Accounts, LongPairIsCutToItsFieldButALongNameIsRefused)
{
    std::string longPair = kPair + "tail";
    set("operator", longPair);
    // The pair is cut to its field, so the stored pair is kPair and the tail is dropped; the Samba
    // half is the 32 characters after the separator.
    EXPECT_EQ(std::string(account.passwordPair), kPair);
    EXPECT_EQ(std::string(account.sambaHash), kSamba);
    // Cut, it equals what is stored: nothing changed.
    EXPECT_EQ(set("operator", longPair).commands, Lines{});

    // A name cut to fit would be an account the host did not ask for.
    Outcome o = set(std::string(32, 'n'), kPair, ClinkStatus::InvalidParameters);
    EXPECT_EQ(o.commands, Lines{});
    EXPECT_STREQ(account.userName, "operator");
    // A 31-character name is the longest accepted. It gets 1003 because operator already used
    // 1001.
    EXPECT_EQ(set(std::string(31, 'n'), kPair).commands, accountCommands(std::string(31, 'n'), 1003));
}

// From an account in place, each change is refused whole: nothing is run,
// neither file is touched, the stored name and pair stay as they were.
TEST_F(Accounts, UnsafeAccountChangesAreRefusedAndChangeNothing)
{
    const std::string web = std::string(32, 'w');
    const std::string samba = std::string(32, 's');
    // These build pairs with one bad half and an ordinary 32-character other half, joined by ':'.
    auto withWeb = [&](const std::string& h) { return h + ":" + samba; };
    auto withSamba = [&](const std::string& h) { return web + ":" + h; };
    struct Case {
        const char* what;
        std::string name;
        std::string pair;
        const char* line;
    };
    const std::string notPlain = "Account refused: the user name is not a plain user name\n";
    const std::string badHash = "Account refused: a hash holds ':' or a character outside printable ASCII\n";
    // Root and the accounts that the fixture's list gives a system id (daemon 1, sysop 999, nobody
    // 65534) are refused. Names must be plain ASCII under 32 characters, with no leading '-',
    // space, ':' or newline. Each hash must be printable ASCII without ':'.
    const Case cases[] = {
        {"root", "root", kPair, "Account refused: root is a system account\n"},
        {"a system account", "daemon", kPair, "Account refused: daemon is a system account\n"},
        {"id 999", "sysop", kPair, "Account refused: sysop is a system account\n"},
        {"nobody", "nobody", kPair, "Account refused: nobody is a system account\n"},
        {"':' in the name", "op:1:x", kPair, notPlain.c_str()},
        {"newline in the name", "x\nroot", kPair, notPlain.c_str()},
        {"leading '-'", "-rf", kPair, notPlain.c_str()},
        {"space in the name", "an operator", kPair, notPlain.c_str()},
        {"not ASCII", "op\xC3\xA9rateur", kPair, notPlain.c_str()},
        {"32 characters", std::string(32, 'o'), kPair, notPlain.c_str()},
        {"':' in the web hash", "operator", withWeb(std::string(16, 'w') + ":" + std::string(15, 'w')),
         badHash.c_str()},
        {"newline in the web hash", "operator", withWeb("w\nroot:kex480:" + std::string(17, 'w')), badHash.c_str()},
        {"':' in the Samba hash", "operator", withSamba(std::string(31, 's') + ":"), badHash.c_str()},
        {"newline in the Samba hash", "operator", withSamba(std::string(20, 's') + "\nroot:0:" + "XXX"),
         badHash.c_str()},
        {"DEL in a hash", "operator", withSamba(std::string(31, 's') + "\x7F"), badHash.c_str()},
        {"not ASCII in a hash", "operator", withWeb(std::string(30, 'w') + "\xC3\xA9"), badHash.c_str()},
        {"tab in a hash", "operator", withWeb(std::string(31, 'w') + "\t"), badHash.c_str()},
        {"':' in a short pair", "operator", "ab:c", badHash.c_str()},
    };
    set("operator", kPair);
    const std::string smbBefore = fakes::readFile(smbPasswd);
    const std::string webBefore = fakes::readFile(webUser);
    // Each refusal happens before anything runs. The line is printed and logged at level r, and
    // the stored account, the next id and both files stay as they were.
    for (const Case& c : cases) {
        fakes::logLines.clear();
        Outcome o = set(c.name, c.pair, ClinkStatus::InvalidParameters);
        EXPECT_EQ(o.commands, Lines{}) << c.what;
        EXPECT_EQ(o.printed, c.line) << c.what;
        EXPECT_EQ(fakes::logLines, Lines{std::string("r") + c.line}) << c.what;
        EXPECT_STREQ(account.userName, "operator") << c.what;
        EXPECT_EQ(std::string(account.passwordPair), kPair) << c.what;
        EXPECT_EQ(account.nextUserId, 1003) << c.what;
        EXPECT_EQ(fakes::readFile(smbPasswd), smbBefore) << c.what;
        EXPECT_EQ(fakes::readFile(webUser), webBefore) << c.what;
    }
    // The same change that was refused, refused while the name is the first
    // half to arrive: nothing is stored either.
    fresh();
    set("root", "", ClinkStatus::InvalidParameters);
    EXPECT_STREQ(account.userName, "");
    set("", web + "\n" + samba, ClinkStatus::InvalidParameters);
    // The newline sits where the separator goes, and the separator must be printable, so the pair
    // is refused even with no name stored and is not kept.
    EXPECT_STREQ(account.passwordPair, "");
}

TEST_F(Accounts, OrdinaryNamesAndPrintableHashesAreTakenAsBefore)
{
    struct Case {
        const char* what;
        std::string name;
        std::string pair;
    };
    // Id 1000 is the first ordinary id. The separator at index 32 may be any printable character,
    // and the hashes may hold spaces and signs.
    const Case cases[] = {
        {"id 1000", "staff", kPair},
        {"dot, underscore and inner '-'", "op.er_a-tor", kPair},
        {"31 characters", std::string(31, 'a'), kPair},
        {"':' as the separator", "operator", std::string(32, 'w') + ":" + std::string(32, 's')},
        {"any printable separator", "operator", std::string(32, 'w') + "\x7E" + std::string(32, 's')},
        {"spaces and signs in the hashes", "operator", std::string(31, 'w') + " |" + std::string(31, 's') + "!"},
    };
    for (const Case& c : cases) {
        fresh();
        Outcome o = set(c.name, c.pair);
        EXPECT_EQ(o.commands, accountCommands(c.name, 1001)) << c.what;
        // The web file takes the first 32 characters of the pair, whatever the separator.
        EXPECT_EQ(fakes::readFile(webUser), c.name + ":kex480:" + c.pair.substr(0, 32) + "\n") << c.what;
    }
}

TEST_F(Accounts, SystemAccountsAreReadFromTheAccountList)
{
    struct Case {
        const char* what;
        std::string list;
        const char* name;
        bool system;
    };
    const std::string longLine = "filler:" + std::string(2000, 'x') + "\n";
    // An id below 1000 or equal to 65534 marks a system account; 1000 does not. Names match whole,
    // not by prefix. Root counts whatever its id, any line giving the name a low id is enough, and
    // an id that is not a number does not count.
    const Case cases[] = {
        {"below 1000", "games:x:5:60::/:/bin/false\n", "games", true},
        {"1000", "staff:x:1000:1000::/:/bin/sh\n", "staff", false},
        {"nobody's id", "nouser:x:65534:65534::/:/bin/false\n", "nouser", true},
        {"not listed", "games:x:5:60::/:/bin/false\n", "operator", false},
        {"a longer name that begins the same", "games2:x:5:60::/:/bin/false\n", "games", false},
        {"a name that begins a longer one", "games:x:5:60::/:/bin/false\n", "game", false},
        {"root whatever the list says", "root:x:5000:0::/:/bin/sh\n", "root", true},
        {"any line listing it low", "dup:x:2000:1::/:/bin/sh\ndup:x:3:3::/:/bin/sh\n", "dup", true},
        {"an id that is no number", "odd:x:abc:1::/:/bin/sh\n", "odd", false},
        {"behind a line longer than the buffer", longLine + "games:x:5:60::/:/bin/false\n", "games", true},
        // The reader takes 1023 characters at a time: the rest of this line
        // looks like a line of its own, and is not one.
        {"inside a line longer than the buffer", "filler:" + std::string(1016, 'x') + "lurker:x:5:60::/:/bin/false\n",
         "lurker", false},
    };
    for (const Case& c : cases) {
        lists.write("list", c.list);
        // Each case rewrites the same list file before the check.
        EXPECT_EQ(accountIsSystem(lists.file("list").c_str(), c.name), c.system) << c.what;
    }
    EXPECT_TRUE(accountIsSystem("/nonexistent/passwd", "root"));
    EXPECT_FALSE(accountIsSystem("/nonexistent/passwd", "daemon")) << "an unreadable list knows only root";
}

TEST_F(Accounts, FilesAreReplacedWithoutFollowingLinks)
{
    std::string target = folder.file("target");
    folder.write("target", "must stay\n");
    // Links at both account paths point to one file; the writers must replace the links instead of
    // writing through them.
    ASSERT_EQ(symlink(target.c_str(), smbPasswd.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), webUser.c_str()), 0);
    folder.write("unrelated", "x");

    // A umask of 077 would strip the group read bit from a mode given only at creation, so the
    // expected 0640 shows the mode does not depend on the umask.
    mode_t old = umask(077);
    EXPECT_EQ(accountWriteSmbPasswd(smbPasswd.c_str(), "operator", kSamba.c_str(), 1001), ClinkStatus::Ok);
    EXPECT_EQ(accountWriteWebUserFile(webUser.c_str(), "operator", kWeb.c_str(), ownGroup.c_str()), ClinkStatus::Ok);
    umask(old);

    EXPECT_EQ(fakes::readFile(target), "must stay\n");
    EXPECT_EQ(modeOf(smbPasswd), S_IFREG | 0600);
    EXPECT_EQ(modeOf(webUser), S_IFREG | 0640); // whatever the umask
    EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + kWeb + "\n");
}

TEST_F(Accounts, FileThatCannotBeWrittenIsAnsweredFailureAndTheChangeIsOwed)
{
    std::string missing = folder.file("no-such-folder/smbpasswd");
    std::string missingWeb = folder.file("no-such-folder/lighttpd.user");
    // A path inside a folder that does not exist cannot be created, so each writer answers
    // Failure.
    EXPECT_EQ(accountWriteSmbPasswd(missing.c_str(), "operator", kSamba.c_str(), 1001), ClinkStatus::Failure);
    EXPECT_EQ(accountWriteWebUserFile(missingWeb.c_str(), "operator", kWeb.c_str(), ownGroup.c_str()),
              ClinkStatus::Failure);

    struct Case {
        const char* what;
        bool sambaFails;
        bool webFails;
    };
    const Case cases[] = {
        {"the file-sharing password file", true, false},
        {"the web user file", false, true},
        {"both", true, true},
    };
    for (const Case& c : cases) {
        fresh();
        std::filesystem::remove(smbPasswd);
        std::filesystem::remove(webUser);
        // The failing file's path is moved into the missing folder, while the other path stays
        // writable.
        account.smbPasswdPath = c.sambaFails ? missing.c_str() : smbPasswd.c_str();
        account.webUserPath = c.webFails ? missingWeb.c_str() : webUser.c_str();
        set("operator", "");
        fakes::logLines.clear();
        // Every step runs as before; the other file is still written.
        Outcome o = set("operator", kPair, ClinkStatus::Failure);
        // The commands still run and the id still advances, so the failure is limited to the file
        // that could not be written.
        EXPECT_EQ(o.commands, accountCommands("operator", 1001)) << c.what;
        EXPECT_EQ(account.nextUserId, 1003) << c.what;
        Lines failed;
        if (c.sambaFails)
            failed.push_back("rCan't write " + missing + " (No such file or directory)\n");
        if (c.webFails)
            failed.push_back("rCan't write " + missingWeb + " (No such file or directory)\n");
        Lines errors;
        for (const std::string& line : fakes::logLines)
            if (line[0] == 'r')
                errors.push_back(line);
        EXPECT_EQ(errors, failed) << c.what;
        for (const std::string& line : failed)
            EXPECT_NE(o.printed.find(line.substr(1)), std::string::npos) << c.what << ": " << o.printed;
        EXPECT_EQ(std::filesystem::exists(smbPasswd), !c.sambaFails) << c.what;
        EXPECT_EQ(std::filesystem::exists(webUser), !c.webFails) << c.what;

        // The host sends the same again once /tmp takes the files: applied
        // again, not taken as nothing new.
        account.smbPasswdPath = smbPasswd.c_str();
        account.webUserPath = webUser.c_str();
        // The earlier failure leaves the change owed, so the same name and pair are applied again
        // with the next id, 1003, instead of counting as unchanged.
        EXPECT_EQ(set("operator", kPair).commands, accountCommands("operator", 1003)) << c.what;
        EXPECT_EQ(fakes::readFile(smbPasswd), "operator:1003:" + kNoLm + ":" + kSamba + ":[UX         ]:LCT-0:\n")
            << c.what;
        EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + kWeb + "\n") << c.what;
        // And once written, the same is nothing new again.
        EXPECT_EQ(set("operator", kPair).commands, Lines{}) << c.what;
    }
}

TEST_F(Accounts, WebUserFileGoesToTheWebServersGroupAndNoOtherReader)
{
    // Without such a group the test cannot show a change of group, so it is skipped.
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
    // A group the system lacks is reported but not treated as failure: the file keeps the
    // process's group and mode 0640.
    const Case cases[] = {
        {"the web server's group", other->name, other->gid, {}},
        {"a group the system lacks: the file stays the daemon's", missing, getegid(),
         {"rCan't give " + webUser + " to group " + missing + "\n"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(webUser);
        fakes::logLines.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(accountWriteWebUserFile(webUser.c_str(), "operator", kWeb.c_str(), c.group.c_str()), ClinkStatus::Ok)
            << c.what;
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(groupOf(webUser), c.gid) << c.what;
        EXPECT_EQ(modeOf(webUser), S_IFREG | 0640) << c.what;
        EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + kWeb + "\n") << c.what;
        EXPECT_EQ(fakes::logLines, c.reported) << c.what;
        // The printed line is the logged line without its level character.
        EXPECT_EQ(printed, c.reported.empty() ? "" : c.reported[0].substr(1)) << c.what;
    }

    // The account hands its file to the group it names; the file-sharing
    // one stays the daemon's own, readable by its owner only.
    account.webServerGroup = other->name.c_str();
    set("operator", kPair);
    EXPECT_EQ(groupOf(webUser), other->gid);
    EXPECT_EQ(modeOf(webUser), S_IFREG | 0640);
    // The password file stays in the process's own group.
    EXPECT_EQ(groupOf(smbPasswd), getegid());
}

} // namespace
