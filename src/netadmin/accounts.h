// The unit's one network account: a user name and a pair of hash texts from
// the host, turned into a system user, the file-sharing password file and
// the web server's digest user file. Hashes are written as received; nothing
// here computes or checks one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostlink/clink_packet.h"

constexpr size_t kAccountNameSize = 32; // 31 characters and a zero
constexpr size_t kAccountPairSize = 66; // 65 characters and a zero
constexpr size_t kAccountHashSize = 33; // 32 characters and a zero
constexpr int32_t kAccountFirstUserId = 1001;
constexpr const char* kAccountWebRealm = "kex480";
constexpr const char* kAccountSmbPasswdPath = "/tmp/smbpasswd";
constexpr const char* kAccountWebUserPath = "/tmp/lighttpd.user";
// Where the system's accounts are listed; those below this id, root and
// nobody belong to the system and are never taken over by the host's account.
constexpr const char* kAccountPasswdPath = "/etc/passwd";
constexpr long kAccountFirstOrdinaryId = 1000;
constexpr long kAccountNobodyId = 65534;
// The web server on the board runs as this group's one user (deploy/), so
// the digest user file is given to it and to nobody else.
constexpr const char* kAccountWebServerGroup = "www-data";
// A file's path with the suffix it is written aside under.
constexpr size_t kAccountStagedPathSize = 4096;

struct AccountState {
    char userName[kAccountNameSize];
    // Characters 0..31 the web hash, 32 a separator, 33..64 the file-sharing hash.
    char passwordPair[kAccountPairSize];
    char webHash[kAccountHashSize];
    char sambaHash[kAccountHashSize];
    // The system user id for the next change; kept in memory only.
    int32_t nextUserId = kAccountFirstUserId;
    const char* smbPasswdPath = kAccountSmbPasswdPath;
    const char* webUserPath = kAccountWebUserPath;
    const char* webServerGroup = kAccountWebServerGroup;
    const char* passwdPath = kAccountPasswdPath;
    // A file of the last change could not be written: the same name and
    // pair sent again are applied again instead of taken as nothing new.
    bool filesOwed = false;
};

// Stores whichever half changed and, once both halves are known and one of
// them changed, re-creates the system user, writes both files and restarts
// the file-sharing service, in that order, through the command queue: the
// answer comes before the programs have run. The commands' results are not
// examined; a file that could not be written is logged and answered
// Failure. A name that is not plain or names a system account, or a pair
// that is not plain, is refused with InvalidParameters, and a change while
// the queue has no room for its steps with Busy, before anything is
// stored, run or written.
ClinkStatus accountSet(AccountState& account, const char* userName, const char* passwordPair);

// A name the system programs take as one user name and the files as one
// field: at most 31 of letters, digits, '_', '-' and '.', not beginning with
// '-'. Empty (no account yet) is plain.
bool accountNamePlain(const char* name, size_t length);
// Both hashes of the pair printable ASCII without ':', which would add
// fields or lines to the files; character 32, the separator that no file
// holds, may be any printable character.
bool accountPairPlain(const char* pair, size_t length);

// Test hooks: exported for the tests; no other room calls these.
// root, or an account that passwdPath lists with an id below 1000 or as
// nobody's. A list that cannot be read knows only root.
bool accountIsSystem(const char* passwdPath, const char* name);
// Each replaces its file as a whole, atomically; Failure when it cannot.
// The web user file goes to the group given, mode 0640.
ClinkStatus accountWriteSmbPasswd(const char* path, const char* userName, const char* hash, int32_t userId);
ClinkStatus accountWriteWebUserFile(const char* path, const char* userName, const char* hash, const char* group);
