#include "netadmin/accounts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "netadmin/console.h"
#include "netadmin/run_command.h"
#include "platform/io.h"
#include "platform/text_copy.h"

namespace {

constexpr const char* kNoLmHash = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
constexpr const char* kNoPassword = "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX";
constexpr size_t kHashLength = 32;
constexpr size_t kSambaHashStart = 33;
constexpr unsigned kTemporaryNameAttempts = 16;

// The group's id, or false when the system has no such group.
bool groupId(const char* name, gid_t& gid)
{
    char entries[4096];
    struct group entry {};
    struct group* found = nullptr;
    if (getgrnam_r(name, &entry, entries, sizeof entries, &found) != 0 || found == nullptr)
        return false;
    gid = found->gr_gid;
    return true;
}

// The file is written aside, next to path, under a name of its own, and
// handed to its group before anything can see it; opened so that a name
// planted in /tmp, link or file, is never written through. A group that
// does not exist or may not be given leaves the daemon's own, and is
// reported, since then only the daemon's group can read the file. The
// staged name goes to staged; false (nothing left behind) when it cannot
// be written.
bool stageFile(const char* path, const char* text, mode_t mode, const char* group, char* staged, size_t size)
{
    static unsigned sequence = 0;
    int fd = -1;
    for (unsigned attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        int n = snprintf(staged, size, "%s.%ld-%u", path, static_cast<long>(getpid()), sequence++);
        if (n < 0 || static_cast<size_t>(n) >= size) {
            errno = ENAMETOOLONG;
            return false;
        }
        fd = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    if (group != nullptr) {
        gid_t gid = 0;
        if (!groupId(group, gid) || fchown(fd, static_cast<uid_t>(-1), gid) != 0)
            consolePrintAndLog('r', "Can't give %s to group %s\n", path, group);
    }
    // The mode must not depend on the umask the daemon was started with.
    bool written = fchmod(fd, mode) == 0 && ioWriteAll(fd, text, strlen(text));
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(staged);
        // The caller reports why the file could not be written.
        errno = error;
    }
    return written;
}

// Readers (the file-sharing service, the web server) see either the old
// file or the new one, never half of one.
bool replaceFile(const char* path, const char* text, mode_t mode, const char* group = nullptr)
{
    char staged[kAccountStagedPathSize];
    if (!stageFile(path, text, mode, group, staged, sizeof staged))
        return false;
    if (rename(staged, path) != 0) {
        int error = errno;
        unlink(staged);
        errno = error;
        return false;
    }
    return true;
}

bool nameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The id field of a passwd line that names the account, or -1.
long listedId(const char* line, const char* name)
{
    size_t nameLength = strlen(name);
    if (strncmp(line, name, nameLength) != 0 || line[nameLength] != ':')
        return -1;
    const char* password = line + nameLength + 1;
    const char* idField = strchr(password, ':');
    if (idField == nullptr)
        return -1;
    char* end = nullptr;
    errno = 0;
    long id = strtol(idField + 1, &end, 10);
    if (end == idField + 1 || *end != ':' || errno != 0 || id < 0)
        return -1;
    return id;
}

} // namespace

bool accountNamePlain(const char* name, size_t length)
{
    if (length > kAccountNameSize - 1 || (length > 0 && name[0] == '-'))
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!nameCharacter(name[i]))
            return false;
    return true;
}

bool accountPairPlain(const char* pair, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(pair[i]);
        if (c < 0x20 || c > 0x7E || (c == ':' && i != kHashLength))
            return false;
    }
    return true;
}

bool accountIsSystem(const char* passwdPath, const char* name)
{
    if (strcmp(name, "root") == 0)
        return true;
    FILE* list = fopen(passwdPath, "re");
    if (list == nullptr)
        return false;
    char line[1024];
    bool found = false;
    bool lineStart = true;
    while (!found && fgets(line, sizeof line, list) != nullptr) {
        // The rest of a line longer than the buffer is no line of its own.
        bool start = lineStart;
        lineStart = strchr(line, '\n') != nullptr;
        if (!start)
            continue;
        long id = listedId(line, name);
        found = id >= 0 && (id < kAccountFirstOrdinaryId || id == kAccountNobodyId);
    }
    fclose(list);
    return found;
}

namespace {

// The smbpasswd line, false when it does not fit.
bool smbPasswdLine(char* line, size_t size, const char* userName, const char* hash, int32_t userId)
{
    if (hash[0] == 0) {
        consolePrint("####### WARNING : EMPTY PASSWORD SENT!!!");
        hash = kNoLmHash;
    }
    bool noPassword = hash[0] == 'X';
    int n = snprintf(line, size, "%s:%d:%s:%s:[UX%c        ]:LCT-0:\n", userName, static_cast<int>(userId),
                     noPassword ? kNoPassword : kNoLmHash, noPassword ? kNoPassword : hash, noPassword ? 'N' : ' ');
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool webUserLine(char* line, size_t size, const char* userName, const char* hash)
{
    int n = snprintf(line, size, "%s:%s:%s\n", userName, kAccountWebRealm, hash);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The file holds a password equivalent: readable by its owner only.
constexpr mode_t kSmbPasswdMode = 0600;
// Readable by the web server through its group, and by nobody else.
constexpr mode_t kWebUserMode = 0640;

} // namespace

ClinkStatus accountWriteSmbPasswd(const char* path, const char* userName, const char* hash, int32_t userId)
{
    char line[512];
    if (!smbPasswdLine(line, sizeof line, userName, hash, userId))
        return ClinkStatus::Failure;
    return replaceFile(path, line, kSmbPasswdMode) ? ClinkStatus::Ok : ClinkStatus::Failure;
}

ClinkStatus accountWriteWebUserFile(const char* path, const char* userName, const char* hash, const char* group)
{
    char line[512];
    if (!webUserLine(line, sizeof line, userName, hash))
        return ClinkStatus::Failure;
    return replaceFile(path, line, kWebUserMode, group) ? ClinkStatus::Ok : ClinkStatus::Failure;
}

namespace {

// What the host sends becomes a system user and lines of two files: a name
// that another program would read as an option or as one of the system's
// own accounts, or a hash that would add fields or lines, is refused whole.
bool accountAcceptable(const AccountState& account, const char* name, const char* pair)
{
    if (!accountNamePlain(name, strlen(name))) {
        consolePrintAndLog('r', "Account refused: the user name is not a plain user name\n");
        return false;
    }
    if (name[0] != 0 && accountIsSystem(account.passwdPath, name)) {
        consolePrintAndLog('r', "Account refused: %s is a system account\n", name);
        return false;
    }
    if (!accountPairPlain(pair, strnlen(pair, kAccountPairSize - 1))) {
        consolePrintAndLog('r', "Account refused: a hash holds ':' or a character outside printable ASCII\n");
        return false;
    }
    return true;
}

// Written aside now, so a file that cannot be written is known while the
// host waits for its answer; moved into place by the command queue in its
// turn. False (and logged) when it cannot be written.
bool stageInstall(const char* path, const char* line, mode_t mode, const char* group)
{
    char staged[kAccountStagedPathSize];
    // What stands at the path must be a file (or a link) that a rename can
    // replace; a folder there would refuse it only when its turn comes.
    struct stat there {};
    bool folder = lstat(path, &there) == 0 && S_ISDIR(there.st_mode);
    if (folder)
        errno = EISDIR;
    if (folder || line[0] == 0 || !stageFile(path, line, mode, group, staged, sizeof staged)) {
        consolePrintAndLog('r', "Can't write %s (%s)\n", path, strerror(errno));
        return false;
    }
    commandQueueInstall(staged, path);
    return true;
}

// deluser, adduser, the smbpasswd file, the file-sharing restart, the web
// user file.
constexpr size_t kAccountSteps = 5;

} // namespace

ClinkStatus accountSet(AccountState& account, const char* userName, const char* passwordPair)
{
    if (!accountAcceptable(account, userName, passwordPair))
        return ClinkStatus::InvalidParameters;
    // The change is taken whole or not at all: nothing is stored while its
    // steps have no room to run.
    if (commandRoom() < kAccountSteps) {
        consolePrintAndLog('r', "Account change refused: commands still waiting to run\n");
        return ClinkStatus::Busy;
    }
    char name[kAccountNameSize];
    char pair[kAccountPairSize];
    textCopy(name, sizeof name, userName);
    textCopy(pair, sizeof pair, passwordPair);
    bool nameChanged = strcmp(name, account.userName) != 0;
    bool pairChanged = strcmp(pair, account.passwordPair) != 0;
    if (nameChanged)
        memcpy(account.userName, name, sizeof name);
    if (pairChanged)
        memcpy(account.passwordPair, pair, sizeof pair);

    size_t pairLength = strlen(account.passwordPair);
    textCopy(account.webHash, kHashLength + 1, account.passwordPair);
    if (pairLength > kSambaHashStart)
        textCopy(account.sambaHash, kHashLength + 1, account.passwordPair + kSambaHashStart);
    else
        account.sambaHash[0] = 0;

    // The host sends the name and the pair in separate commands; the account
    // is made once both have arrived, and again only when one of them
    // changes or a file of the last change is still owed.
    if (account.userName[0] == 0 || account.passwordPair[0] == 0)
        return ClinkStatus::Ok;
    if (!nameChanged && !pairChanged && !account.filesOwed)
        return ClinkStatus::Ok;

    // Two ids per change (1001, 1003, 1005), one per file written, as every unit in the field counts.
    int32_t userId = account.nextUserId;
    char userIdText[16];
    snprintf(userIdText, sizeof userIdText, "%d", static_cast<int>(userId));

    consolePrintAndLog('i', "Deleting user: %s\n", account.userName);
    const char* deleteUser[] = {"deluser", account.userName, nullptr};
    runCommand(deleteUser);
    const char* addUser[] = {"adduser", "-u", userIdText, "-s", "/bin/true", "-D", "-H", account.userName, nullptr};
    runCommand(addUser);
    consolePrintAndLog('i', "Adding user: %s\n", account.userName);

    // Each file is written whatever became of the other: a failure is told
    // to the host, which otherwise shows an account that does not work.
    char line[512];
    if (!smbPasswdLine(line, sizeof line, account.userName, account.sambaHash, userId))
        line[0] = 0;
    bool sambaWritten = stageInstall(account.smbPasswdPath, line, kSmbPasswdMode, nullptr);
    account.nextUserId += 1;
    runCommand(kCommandSambaRestart);
    if (!webUserLine(line, sizeof line, account.userName, account.webHash))
        line[0] = 0;
    bool webWritten = stageInstall(account.webUserPath, line, kWebUserMode, account.webServerGroup);
    account.nextUserId += 1;
    account.filesOwed = !sambaWritten || !webWritten;
    return account.filesOwed ? ClinkStatus::Failure : ClinkStatus::Ok;
}
