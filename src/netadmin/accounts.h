// The unit's one network account: a user name and a pair of hash texts from
// the host, turned into a system user, the file-sharing password file and
// the web server's digest user file. Hashes are written as received; nothing
// here computes or checks one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostlink/clink_packet.h"

constexpr size_t kUserNameSize = 32;     // 31 characters and a zero
constexpr size_t kPasswordPairSize = 66; // 65 characters and a zero
constexpr size_t kHashSize = 33;         // 32 characters and a zero
constexpr int32_t kFirstUserId = 1001;
constexpr const char* kWebRealm = "kex480";
constexpr const char* kSmbPasswdPath = "/tmp/smbpasswd";
constexpr const char* kWebUserPath = "/tmp/lighttpd.user";
// The web server on the board runs as this group's one user (deploy/), so
// the digest user file is given to it and to nobody else.
constexpr const char* kWebServerGroup = "www-data";

struct AccountState {
    char userName[kUserNameSize];
    // Characters 0..31 the web hash, 32 a separator, 33..64 the file-sharing hash.
    char passwordPair[kPasswordPairSize];
    char webHash[kHashSize];
    char sambaHash[kHashSize];
    // The system user id for the next change; kept in memory only.
    int32_t nextUserId = kFirstUserId;
    const char* smbPasswdPath = kSmbPasswdPath;
    const char* webUserPath = kWebUserPath;
    const char* webServerGroup = kWebServerGroup;
};

// Stores whichever half changed and, once both halves are known and one of
// them changed, re-creates the system user, writes both files and restarts
// the file-sharing service. Always Ok: the commands' and writers' results are
// not the host's concern.
ClinkStatus setAccount(AccountState& account, const char* userName, const char* passwordPair);

// Each replaces its file as a whole, atomically; Failure when it cannot.
// The web user file goes to the group given, mode 0640.
ClinkStatus writeSmbPasswd(const char* path, const char* userName, const char* hash, int32_t userId);
ClinkStatus writeWebUserFile(const char* path, const char* userName, const char* hash, const char* group);
