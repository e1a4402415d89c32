#include "netadmin/network_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "netadmin_fakes.h"
#include "support/bytes.h"
#include "support/codec.h"

namespace {

using codec::checkBytesHold;

using Lines = std::vector<std::string>;

// The host's network-info command as it arrives: header, class 224,
// sub-command, value length and value; the check bytes are not looked at.
struct NetworkInfoPacket {
    // Leaves room beyond a whole packet, so a value of up to 255 bytes copied in at offset 8 fits.
    uint8_t bytes[kPacketMaxSize + 200] = {};
    NetworkInfoPacket(uint8_t sub, const std::string& value)
    {
        bytes[0] = 0x5A;
        bytes[4] = static_cast<uint8_t>(value.size() + 5);
        bytes[5] = 224;
        bytes[6] = sub;
        // Byte 7 is the value length the module reads. Some tests overwrite it afterwards so that
        // it disagrees with byte 4.
        bytes[7] = static_cast<uint8_t>(value.size());
        memcpy(bytes + 8, value.data(), value.size());
    }
};

// One call to the heartbeat configurer, kept so tests can count reconfigurations and compare the
// name, host name, addresses and MAC that were passed.
struct Configured {
    std::string name, hostName;
    uint32_t ip, mask;
    uint64_t mac;
};
std::vector<Configured> configured;
// Copies both texts into std::string, so each record keeps its own text whatever the caller's
// buffers hold later.
void recordHeartbeat(const char* name, const char* hostName, uint32_t ip, uint32_t mask, uint64_t mac)
{
    configured.push_back({name, hostName, ip, mask, mac});
}

class NetworkConfig : public testing::Test {
protected:
    fakes::Installed installed;
    void SetUp() override
    {
        // Clears the stored settings, so values from an earlier test do not count as already
        // applied.
        networkReset();
        configured.clear();
        networkSetHeartbeatConfigurer(recordHeartbeat);
    }
    void TearDown() override
    {
        networkSetHeartbeatConfigurer(nullptr);
        networkReset();
    }

    // Sends one command; returns the reply's bytes.
    Bytes send(uint8_t sub, const std::string& value = "")
    {
        // The reply is written over the request's own buffer; n is its length, so only those bytes
        // are returned.
        NetworkInfoPacket p(sub, value);
        uint32_t n = networkOnInfoCommand(p.bytes);
        return bytesOf(p.bytes, n);
    }
    struct Outcome {
        Lines commands;
        std::string printed;
        Lines logged;
    };
    Outcome sendAll(const std::vector<std::pair<uint8_t, std::string>>& sequence)
    {
        // Cleared first so the Outcome holds only what this sequence caused.
        fakes::commands.clear();
        fakes::logLines.clear();
        // Stdout is captured across the whole sequence, so the lines printed by several
        // sub-commands come back in order as one text.
        testing::internal::CaptureStdout();
        for (const auto& [sub, value] : sequence)
            EXPECT_EQ(hex(send(sub, value)), "5A 00 00 00 04 F0 00 4A 66") << "sub-command " << int(sub);
        return {fakes::commands, testing::internal::GetCapturedStdout(), fakes::logLines};
    }
};

// The static set-up as the fake records it. The DHCP client is killed and the address cleared,
// then the address, netmask and default route are set from the stored texts, in this order.
const Lines kStaticCommands = {
    "/usr/bin/killall|-9|udhcpc",
    "/sbin/ifconfig|eth0|0.0.0.0",
    "/sbin/ifconfig|eth0|192.168.1.10",
    "/sbin/ifconfig|eth0|netmask|255.255.255.0",
    "/sbin/route|add|default|gw|192.168.1.1|eth0",
};
// The DHCP set-up. The third entry is the client, started in the background (marked " &") with the
// stored host name; the hostname command and the S91smb restart follow.
const Lines kDhcpCommands = {
    "/usr/bin/killall|-9|udhcpc",
    "/sbin/ifconfig|eth0|0.0.0.0",
    "/sbin/udhcpc|-x|hostname:studio &",
    "hostname|studio",
    "/etc/init.d/S91smb|restart",
};

TEST_F(NetworkConfig, StaticSequenceRunsTheFiveCommandsInOrder)
{
    // Sub-commands 1 to 3 only store and print their values; sub-command 4 stores the gateway and
    // then applies the whole static set-up.
    Outcome o = sendAll({{1, ""}, {2, "192.168.1.10"}, {3, "255.255.255.0"}, {4, "192.168.1.1"}});
    EXPECT_EQ(o.commands, kStaticCommands);
    EXPECT_EQ(o.printed, "DHCP_OFF\n"
                         "IPADDRESS 192.168.1.10\n"
                         "MASK 255.255.255.0\n"
                         "GATEWAY 192.168.1.1\n"
                         "execute /usr/bin/killall -9 udhcpc\n"
                         "execute /sbin/ifconfig eth0 0.0.0.0\n"
                         "execute /sbin/ifconfig eth0 192.168.1.10\n"
                         "execute /sbin/ifconfig eth0 netmask 255.255.255.0\n"
                         "execute /sbin/route add default gw 192.168.1.1 eth0\n");
    // The same lines reach the log. captureLog puts the level 'i' in front of each text.
    Lines logged = {"iDHCP_OFF\n", "iIPADDRESS 192.168.1.10\n", "iMASK 255.255.255.0\n", "iGATEWAY 192.168.1.1\n",
                    "iexecute /usr/bin/killall -9 udhcpc\n", "iexecute /sbin/ifconfig eth0 0.0.0.0\n",
                    "iexecute /sbin/ifconfig eth0 192.168.1.10\n",
                    "iexecute /sbin/ifconfig eth0 netmask 255.255.255.0\n",
                    "iexecute /sbin/route add default gw 192.168.1.1 eth0\n"};
    EXPECT_EQ(o.logged, logged);

    // A static set-up is applied at every sub-command 4 with valid texts.
    EXPECT_EQ(sendAll({{4, "192.168.1.1"}}).commands, kStaticCommands);
}

TEST_F(NetworkConfig, DhcpIsAppliedOnlyWhenSomethingChanged)
{
    // Sub-command 0 turns DHCP on with the host name, and sub-command 4 with an empty gateway
    // applies it after printing that empty gateway.
    Outcome first = sendAll({{0, "studio"}, {4, ""}});
    EXPECT_EQ(first.commands, kDhcpCommands);
    EXPECT_EQ(first.printed, "DHCP_ON, hostname = studio\n"
                             "GATEWAY \n"
                             "execute /usr/bin/killall -9 udhcpc\n"
                             "execute /sbin/ifconfig eth0 0.0.0.0\n"
                             "execute /sbin/udhcpc -x hostname:studio &\n"
                             "execute hostname studio\n"
                             "execute /etc/init.d/S91smb restart\n");

    // Same name, DHCP already on and applied: nothing is pending, so sub-command 4 only prints the
    // skip.
    Outcome again = sendAll({{0, "studio"}, {4, ""}});
    EXPECT_EQ(again.commands, Lines{});
    EXPECT_EQ(again.printed, "DHCP_ON, hostname = studio\nGATEWAY \nincomplete info, skipping setNetInfo\n");
    // The skip goes to the console only.
    EXPECT_EQ(again.logged, (Lines{"iDHCP_ON, hostname = studio\n", "iGATEWAY \n"}));

    // DHCP switched off and on again with the same name is a change; sub-command 1 leaves pending alone.
    EXPECT_EQ(sendAll({{1, ""}, {0, "studio"}, {4, ""}}).commands, kDhcpCommands);
    // A new name is a change.
    Lines renamed = kDhcpCommands;
    // Only the client's argument and the hostname command carry the name; the other three steps
    // stay the same.
    renamed[2] = "/sbin/udhcpc|-x|hostname:booth &";
    renamed[3] = "hostname|booth";
    EXPECT_EQ(sendAll({{0, "booth"}, {4, ""}}).commands, renamed);
}

// The programs run behind the host's answer, from a queue of fixed size. A
// change whose steps find no room is answered Busy and takes nothing in:
// the host tries again, and a DHCP set-up stays pending for that try.
TEST_F(NetworkConfig, AChangeWithNoRoomForItsProgramsIsBusyAndKeptForTheNextTry)
{
    // 65 characters: 32, a colon, then 32 more, the form the account tests accept.
    const std::string pair = std::string(32, 'W') + ":" + std::string(32, 'S');
    // Status 3 and the zero byte a status other than Ok carries, check bytes
    // computed for them.
    const std::string busy = "5A 00 00 00 05 F0 03 00 EC BF";
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, std::string>> before;
        uint8_t sub;
        std::string value;
        Lines applied; // once there is room again and the host sends sub again
    } cases[] = {
        {"a static address", {{1, ""}, {2, "192.168.1.10"}, {3, "255.255.255.0"}}, 4, "192.168.1.1",
         kStaticCommands},
        {"DHCP with a host name", {{0, "studio"}}, 4, "", kDhcpCommands},
        {"an account", {{7, "operator"}}, 8, pair,
         {"deluser|operator", "adduser|-u|1001|-s|/bin/true|-D|-H|operator", "/etc/init.d/S91smb|restart"}},
    };
    // Account files go to a scratch folder, so the check that smbpasswd was not written looks at a
    // path this test owns.
    fakes::ScratchFolder folder;
    std::string smbPasswd = folder.file("smbpasswd");
    std::string webUser = folder.file("lighttpd.user");
    for (const Case& c : cases) {
        // The account paths are set after each reset, so every case writes into the scratch
        // folder.
        networkReset();
        networkSettings().account.smbPasswdPath = smbPasswd.c_str();
        networkSettings().account.webUserPath = webUser.c_str();
        networkSettings().account.webServerGroup = nullptr;
        // These earlier sub-commands run while the queue still has room, so they store their
        // values normally.
        for (const auto& [sub, value] : c.before)
            send(sub, value);
        // Held programs stay running, so each filler keeps its place in the queue.
        fakes::holdPrograms = true;
        const char* filler[] = {"busy", nullptr};
        // Fills until fewer than five places remain, which is fewer than the five steps of a
        // static or DHCP set-up.
        while (commandRoom() >= 5)
            ASSERT_TRUE(runCommand(filler));
        // Drops the fillers' own lines, so the next check sees only what the change started.
        fakes::commands.clear();
        EXPECT_EQ(hex(send(c.sub, c.value)), busy) << c.what;
        EXPECT_TRUE(fakes::commands.empty()) << c.what;
        // The Busy answer wrote nothing of the account either.
        EXPECT_FALSE(std::filesystem::exists(smbPasswd)) << c.what;

        // commandReset clears the held fillers. The same sub-command is then sent again, as the
        // host would.
        commandReset();
        fakes::holdPrograms = false;
        EXPECT_EQ(hex(send(c.sub, c.value)), "5A 00 00 00 04 F0 00 4A 66") << c.what;
        // For the DHCP case, this shows the earlier Busy answer left the set-up pending.
        EXPECT_EQ(fakes::commands, c.applied) << c.what;
    }
}

TEST_F(NetworkConfig, IncompleteSettingsApplyNothing)
{
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, std::string>> sequence;
    };
    // Each sequence ends in sub-command 4 but leaves one field unusable: an octet over 255, a
    // netmask never sent, an address of three parts, or DHCP with an empty host name.
    const Case cases[] = {
        {"address out of range", {{1, ""}, {2, "300.1.1.1"}, {3, "255.255.255.0"}, {4, "192.168.1.1"}}},
        {"no netmask", {{1, ""}, {2, "192.168.1.10"}, {4, "192.168.1.1"}}},
        {"not dotted decimal", {{2, "192.168.1"}, {3, "255.255.255.0"}, {4, "192.168.1.1"}}},
        {"DHCP without a host name", {{0, ""}, {4, ""}}},
    };
    for (const Case& c : cases) {
        networkReset();
        // The skip still gets the acceptance reply that sendAll expects; only the printed line
        // tells of it.
        Outcome o = sendAll(c.sequence);
        EXPECT_EQ(o.commands, Lines{}) << c.what;
        EXPECT_NE(o.printed.find("incomplete info, skipping setNetInfo\n"), std::string::npos) << c.what;
    }
    // The stored fields stay for the next attempt.
    networkReset();
    // The bad address, the netmask and DHCP off are stored. The next sequence replaces only the
    // address and reuses the stored netmask.
    sendAll({{1, ""}, {2, "300.1.1.1"}, {3, "255.255.255.0"}, {4, "192.168.1.1"}});
    EXPECT_EQ(sendAll({{2, "192.168.1.10"}, {4, "192.168.1.1"}}).commands, kStaticCommands);
}

TEST_F(NetworkConfig, ValuesAreCutTo31Characters)
{
    // 40 characters, 9 over the limit.
    std::string forty(40, 'h');
    std::string first31(31, 'h');
    Outcome o = sendAll({{2, forty}});
    EXPECT_EQ(o.printed, "IPADDRESS " + first31 + "\n");
    // The stored text is the same first 31 characters that were printed.
    EXPECT_EQ(std::string(networkSettings().staticIp), first31);

    // A DHCP host name over 31 characters never equals the stored one: every
    // sub-command 0 with it makes the set-up pending again.
    Lines expected = kDhcpCommands;
    expected[2] = "/sbin/udhcpc|-x|hostname:" + first31 + " &";
    expected[3] = "hostname|" + first31;
    // Sent twice with the same 40 characters, it is applied twice: the full sent value is compared
    // with the stored 31.
    EXPECT_EQ(sendAll({{0, forty}, {4, ""}}).commands, expected);
    EXPECT_EQ(sendAll({{0, forty}, {4, ""}}).commands, expected);
    // Its stored 31 characters, sent as they are, do equal it.
    EXPECT_EQ(sendAll({{0, first31}, {4, ""}}).commands, Lines{});
}

TEST_F(NetworkConfig, HostNameWithShellCharactersStaysOneArgument)
{
    // The name goes in as one element of the argument vector, so ';', '$(', backquotes, '|' and
    // '&' reach the programs unchanged. The fake's '|' separators only make the text look split.
    Outcome o = sendAll({{0, "a;reboot $(id)`x`|&"}, {4, ""}});
    ASSERT_EQ(o.commands.size(), 5u);
    // The final " &" is the fake's mark for a background program, not part of the name.
    EXPECT_EQ(o.commands[2], "/sbin/udhcpc|-x|hostname:a;reboot $(id)`x`|& &");
    EXPECT_EQ(o.commands[3], "hostname|a;reboot $(id)`x`|&");
}

// What a program would read as an option is refused before anything is
// stored or run: the settings in place stay, and so does their application.
TEST_F(NetworkConfig, ValuesThatWouldBeReadAsOptionsAreRefused)
{
    // The refused reply. It differs from the Busy one only in the status byte and the check bytes.
    const std::string refused = "5A 00 00 00 05 F0 02 00 EF BD";
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, std::string>> before;
        uint8_t sub;
        std::string value;
        const char* line;
    };
    // The first case has DHCP already applied with "studio", the second has DHCP off. A leading
    // '-' is refused in both.
    const Case cases[] = {
        {"a DHCP host name",
         {{0, "studio"}, {4, ""}},
         0,
         "-F/etc/shadow",
         "DHCP_ON refused: the host name begins with '-'\n"},
        {"a DHCP host name, DHCP off", {{1, ""}}, 0, "-b", "DHCP_ON refused: the host name begins with '-'\n"},
        {"a gateway",
         {{1, ""}, {2, "192.168.1.10"}, {3, "255.255.255.0"}, {4, "192.168.1.1"}},
         4,
         "-net",
         "GATEWAY refused: it begins with '-'\n"},
        {"a user name", {}, 7, "-rf", "USERNAME refused: not a plain user name\n"},
    };
    for (const Case& c : cases) {
        networkReset();
        sendAll(c.before);
        // A copy of the settings before the refused command, compared field by field below.
        NetworkSettings before = networkSettings();
        fakes::commands.clear();
        fakes::logLines.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(hex(send(c.sub, c.value)), refused) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.what;
        // The refusal is logged once, at level 'r', with the same text as printed.
        EXPECT_EQ(fakes::logLines, Lines{std::string("r") + c.line}) << c.what;
        EXPECT_EQ(fakes::commands, Lines{}) << c.what;
        const NetworkSettings& after = networkSettings();
        EXPECT_EQ(after.dhcpEnabled, before.dhcpEnabled) << c.what;
        EXPECT_EQ(after.pending, before.pending) << c.what;
        EXPECT_STREQ(after.hostName, before.hostName) << c.what;
        EXPECT_STREQ(after.staticGateway, before.staticGateway) << c.what;
        EXPECT_STREQ(after.account.userName, before.account.userName) << c.what;
    }

    // The refused host name left DHCP pending nothing: the next apply is skipped.
    networkReset();
    // Applies DHCP with "studio", so nothing is pending when the refused name arrives.
    sendAll({{0, "studio"}, {4, ""}});
    testing::internal::CaptureStdout();
    send(0, "-F/etc/shadow");
    testing::internal::GetCapturedStdout();
    // Had the refused name been stored as a change, this sub-command 4 would have applied it.
    EXPECT_EQ(sendAll({{4, ""}}).commands, Lines{});
    // A '-' inside a value is an ordinary character.
    Lines inner = kDhcpCommands;
    inner[2] = "/sbin/udhcpc|-x|hostname:studio-2 &";
    inner[3] = "hostname|studio-2";
    // The inner '-' reaches both programs unchanged.
    EXPECT_EQ(sendAll({{0, "studio-2"}, {4, ""}}).commands, inner);
}

TEST_F(NetworkConfig, AccountValuesAreCheckedAsSent)
{
    // All paths point into the scratch folder. The passwd file lists only root, with uid 0.
    fakes::ScratchFolder folder;
    std::string smbPasswd = folder.file("smbpasswd");
    std::string webUser = folder.file("web.user");
    std::string passwd = folder.file("passwd");
    folder.write("passwd", "root:x:0:0:root:/root:/bin/sh\n");
    // A reference to the live settings: after every case it shows what the module stored.
    AccountState& account = networkSettings().account;
    account.smbPasswdPath = smbPasswd.c_str();
    account.webUserPath = webUser.c_str();
    account.passwdPath = passwd.c_str();
    const std::string refused = "5A 00 00 00 05 F0 02 00 EF BD";
    // A valid 65-character pair: 32 'a', a colon at index 32, then 32 'b'.
    const std::string pair = std::string(32, 'a') + ":" + std::string(32, 'b');
    struct Case {
        const char* what;
        uint8_t sub;
        std::string value;
        const char* line;
    };
    // In the pair cases the bad character replaces index 10, in the first hash, or index 40, in
    // the second.
    const Case cases[] = {
        // Cut to 31 it would be a plain name, and another account.
        {"a name of 40 characters", 7, std::string(40, 'n'), "USERNAME refused: not a plain user name\n"},
        {"a zero byte in the name", 7, std::string("op\0x", 4), "USERNAME refused: not a plain user name\n"},
        {"a newline in the name", 7, "x\nroot", "USERNAME refused: not a plain user name\n"},
        {"a zero byte in the web hash", 8, std::string(10, 'a') + std::string(1, '\0') + pair.substr(11),
         "NETWORKPASSWORD refused: a hash holds ':' or a character outside printable ASCII\n"},
        {"a newline in the Samba hash", 8, pair.substr(0, 40) + "\n" + pair.substr(41),
         "NETWORKPASSWORD refused: a hash holds ':' or a character outside printable ASCII\n"},
    };
    for (const Case& c : cases) {
        fakes::commands.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(hex(send(c.sub, c.value)), refused) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.what;
        EXPECT_EQ(fakes::commands, Lines{}) << c.what;
        // Neither the name nor the pair was stored.
        EXPECT_STREQ(account.userName, "") << c.what;
        EXPECT_STREQ(account.passwordPair, "") << c.what;
    }
    // A system account is refused by the account itself, after its name was shown.
    testing::internal::CaptureStdout();
    // "root" passes the name check, so it is printed first and then refused with the account's own
    // message.
    EXPECT_EQ(hex(send(7, "root")), refused);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "USERNAME root\nAccount refused: root is a system account\n");
    // Past its 65 characters a pair is cut as before, whatever follows.
    Outcome o = sendAll({{7, "operator"}, {8, pair + "\n\x01tail"}});
    // Only the first 65 characters are checked and kept, so the newline and control byte after
    // them do not refuse the pair.
    EXPECT_EQ(o.commands,
              (Lines{"deluser|operator", "adduser|-u|1001|-s|/bin/true|-D|-H|operator", "/etc/init.d/S91smb|restart"}));
    EXPECT_EQ(std::string(account.passwordPair), pair);
}

TEST_F(NetworkConfig, ValueLengthIsCutToTheBytesReceived)
{
    // L says 20, but the packet's length byte holds only five value bytes.
    NetworkInfoPacket p(2, "10.1.");
    // L claims 20, but byte 4 still says 10: class, sub-command, length byte, five value bytes and
    // two check bytes. The value is cut to those five bytes.
    p.bytes[7] = 20;
    // The two check bytes sit right after the five value bytes, with text behind them. None of it
    // may join the address.
    memcpy(p.bytes + 8 + 5, "\x4A\x66" "2.3.4-beyond", 14); // check bytes, then whatever lies behind
    testing::internal::CaptureStdout();
    EXPECT_EQ(hex(bytesOf(p.bytes, networkOnInfoCommand(p.bytes))), "5A 00 00 00 04 F0 00 4A 66");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "IPADDRESS 10.1.\n");
    EXPECT_STREQ(networkSettings().staticIp, "10.1.");

    // No value length received at all: an empty value.
    NetworkInfoPacket noLength(2, "");
    // A byte 4 of 4 covers only class, sub-command and two check bytes, so there is no length
    // byte.
    noLength.bytes[4] = 4;
    noLength.bytes[7] = 9; // a check byte here
    testing::internal::CaptureStdout();
    EXPECT_EQ(hex(bytesOf(noLength.bytes, networkOnInfoCommand(noLength.bytes))), "5A 00 00 00 04 F0 00 4A 66");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "IPADDRESS \n");

    // No sub-command received: nothing to act on.
    NetworkInfoPacket empty(0, "");
    // A byte 4 of 3 covers only the class and the check bytes, so byte 6 is not a sub-command even
    // though it holds 0.
    empty.bytes[4] = 3;
    EXPECT_EQ(hex(bytesOf(empty.bytes, networkOnInfoCommand(empty.bytes))), "5A 00 00 00 05 F0 02 00 EF BD");
    // Had byte 6 been taken as sub-command 0, DHCP would now be on.
    EXPECT_FALSE(networkSettings().dhcpEnabled);
}

TEST_F(NetworkConfig, UnknownSubCommandIsRefusedAndChangesNothing)
{
    // Values just past the highest sub-command used here, 8, and at the top of the byte.
    for (int sub : {9, 200, 255}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(hex(send(static_cast<uint8_t>(sub), "studio")), "5A 00 00 00 05 F0 02 00 EF BD") << sub;
        // Refused silently: unlike the value refusals, nothing is printed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << sub;
    }
    // The value "studio" was not taken as a host name.
    EXPECT_FALSE(networkSettings().dhcpEnabled);
    EXPECT_STREQ(networkSettings().hostName, "");
    EXPECT_EQ(fakes::commands, Lines{});
}

TEST_F(NetworkConfig, ReportRequestAndNoOperation)
{
    // Sub-command 6 ignores its value; sub-command 5 only marks a report as requested.
    Outcome o = sendAll({{6, "ignored"}, {5, ""}});
    EXPECT_EQ(o.printed, "");
    EXPECT_EQ(o.commands, Lines{});
    EXPECT_TRUE(networkSettings().reportRequested);
}

TEST_F(NetworkConfig, PasswordPairIsNeverShown)
{
    fakes::ScratchFolder folder;
    std::string smbPasswd = folder.file("smbpasswd");
    std::string webUser = folder.file("web.user");
    networkSettings().account.smbPasswdPath = smbPasswd.c_str();
    networkSettings().account.webUserPath = webUser.c_str();
    // Whatever this machine's own list holds.
    networkSettings().account.passwdPath = "/nonexistent/passwd";
    // 65 characters with recognisable halves, so any leak shows as a run of 'a' or 'b'.
    std::string pair = std::string(32, 'a') + ":" + std::string(32, 'b');
    Outcome o = sendAll({{7, "operator"}, {8, pair}});
    EXPECT_EQ(o.printed.find("aaaa"), std::string::npos) << o.printed;
    EXPECT_EQ(o.printed.find("bbbb"), std::string::npos) << o.printed;
    // Only the pair's length is shown in its place.
    EXPECT_NE(o.printed.find("USERNAME operator\nNETWORKPASSWORD (65 characters)\n"), std::string::npos)
        << o.printed;
    for (const std::string& line : o.logged)
        EXPECT_EQ(line.find("aaaa"), std::string::npos) << line;
    // Nor in the ring of recent lines that the web API shows.
    const LogRing& ring = logRing();
    // The ring must hold lines, or the loop below would check nothing.
    ASSERT_GT(logRingNewest(ring), 0u);
    // Oldest to newest, both included.
    for (uint64_t n = logRingOldest(ring); n <= logRingNewest(ring); ++n) {
        EXPECT_EQ(std::string(logRingLine(ring, n)->text).find("aaaa"), std::string::npos) << logRingLine(ring, n)->text;
        EXPECT_EQ(std::string(logRingLine(ring, n)->text).find("bbbb"), std::string::npos) << logRingLine(ring, n)->text;
    }
    EXPECT_EQ(o.commands,
              (Lines{"deluser|operator", "adduser|-u|1001|-s|/bin/true|-D|-H|operator", "/etc/init.d/S91smb|restart"}));
    // The web user file gets the name and the part before the colon; the 'b' half is not in it.
    EXPECT_EQ(fakes::readFile(webUser), "operator:kex480:" + std::string(32, 'a') + "\n");
}

// ------------------------------------------------------------ unit name

struct UnitNamePacket {
    // Room beyond a whole packet for the name, its terminator, the check bytes and the trailing
    // junk.
    uint8_t bytes[kPacketMaxSize + 200] = {};
    // The text from offset 6, its terminator included only when asked.
    UnitNamePacket(const std::string& name, bool terminated = true)
    {
        // n counts the terminator when one is sent. Byte 4 is n plus the class byte and two check
        // bytes: "Studio A" with its terminator gives n = 9 and byte 4 = 12.
        size_t n = name.size() + (terminated ? 1 : 0);
        bytes[0] = 0x5A;
        bytes[4] = static_cast<uint8_t>(n + 3);
        bytes[5] = 208;
        memcpy(bytes + 6, name.data(), name.size());
        // Check bytes and whatever lies behind them are not part of the name.
        memcpy(bytes + 6 + n, "\x4A\x66junk", 6);
    }
};

TEST_F(NetworkConfig, UnitNameRules)
{
    // Identity and addresses are set by hand, so each heartbeat record can be compared with known
    // values.
    strcpy(networkSettings().macHostName, "bwkex-0a0b0c");
    networkSettings().macAddress = 0x0011220a0b0c;
    networkSettings().ipRaw = fakes::address("10.0.0.5");
    networkSettings().maskRaw = fakes::address("255.255.255.0");

    struct Case {
        std::string name;
        bool terminated;
        const char* printed;
        const char* stored;
        bool reconfigures;
    };
    // 40 characters, of which the first 31 are all 'n'.
    std::string forty = std::string(31, 'n') + "123456789";
    std::string printedForty = "New KEX name received: " + forty + "\n";
    std::string first31(31, 'n');
    // Cases run in order on the same settings, so each one is judged against the name the case
    // before stored.
    const Case cases[] = {
        {"Studio A", true, "New KEX name received: Studio A\n", "Studio A", true},
        {"Studio A", true, "New KEX name received: Studio A\n", "Studio A", false},
        {"Studio B", false, "New KEX name received: Studio B\n", "Studio B", true},
        {forty, true, printedForty.c_str(), first31.c_str(), true},
        // Equal to its stored first 31 characters: not applied again.
        {forty, true, printedForty.c_str(), first31.c_str(), false},
        {"", true, "New KEX name received: \n", "", true},
    };
    for (const Case& c : cases) {
        configured.clear();
        UnitNamePacket p(c.name, c.terminated);
        testing::internal::CaptureStdout();
        EXPECT_EQ(hex(bytesOf(p.bytes, networkOnUnitName(p.bytes))), "5A 00 00 00 04 F0 00 4A 66") << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_STREQ(networkSettings().unitName, c.stored);
        // A changed stored name reconfigures the heartbeat once; an unchanged one does not.
        ASSERT_EQ(configured.size(), c.reconfigures ? 1u : 0u) << c.name;
        if (c.reconfigures) {
            EXPECT_EQ(configured[0].name, c.stored);
            EXPECT_EQ(configured[0].hostName, "bwkex-0a0b0c");
            EXPECT_EQ(configured[0].ip, fakes::address("10.0.0.5"));
            EXPECT_EQ(configured[0].mask, fakes::address("255.255.255.0"));
            EXPECT_EQ(configured[0].mac, 0x0011220a0b0cull);
        }
    }
    // Unit names are shown on the console and never logged.
    EXPECT_EQ(fakes::logLines, Lines{}); // the console only
}

TEST_F(NetworkConfig, UnitNameFillingThePacketIsCutToTheBytesReceived)
{
    // A whole 260-byte packet of text and no terminator anywhere inside.
    uint8_t bytes[kPacketMaxSize + 16];
    // Every byte is 'x', so no terminator lies anywhere in the name area.
    memset(bytes, 'x', sizeof bytes);
    bytes[0] = 0x5A;
    bytes[1] = bytes[2] = bytes[3] = 0;
    // Byte 4 at its largest. Five header bytes plus 255 make the 260-byte packet, and 255 minus
    // the class byte and two check bytes leaves 252 name bytes.
    bytes[4] = 255;
    bytes[5] = 208;
    testing::internal::CaptureStdout();
    networkOnUnitName(bytes);
    // All 252 characters are printed, while only 31 are stored.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "New KEX name received: " + std::string(252, 'x') + "\n");
    EXPECT_EQ(std::string(networkSettings().unitName), std::string(31, 'x'));
}

// ------------------------------------------------------------ identity

TEST_F(NetworkConfig, MacAddressGivesTheHostName)
{
    fakes::ScratchFolder folder;
    // Lower-case hex with a newline at the end.
    folder.write("address", "00:11:22:0a:0b:0c\n");
    std::string path = folder.file("address");
    netPlatform().macAddressPath = path.c_str();
    strcpy(networkSettings().unitName, "Dezuro");
    // Reads the MAC from macAddressPath, names the host after its last three bytes, and
    // reconfigures the heartbeat with the unit name. No address is known yet, so ip and mask are
    // 0.
    networkInitMacIdentity();
    EXPECT_STREQ(networkSettings().macHostName, "bwkex-0a0b0c");
    EXPECT_EQ(networkSettings().macAddress, 0x0011220a0b0cull);
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].name, "Dezuro");
    EXPECT_EQ(configured[0].hostName, "bwkex-0a0b0c");
    EXPECT_EQ(configured[0].ip, 0u);
    EXPECT_EQ(configured[0].mask, 0u);
    EXPECT_EQ(configured[0].mac, 0x0011220a0b0cull);

    networkReset();
    configured.clear();
    // Upper-case digits and no trailing newline. The host name still comes out in lower case.
    folder.write("address", "FE:DC:BA:98:76:54");
    networkInitMacIdentity();
    // The last three bytes, 98:76:54, give "bwkex-987654".
    EXPECT_STREQ(networkSettings().macHostName, "bwkex-987654");
    EXPECT_EQ(networkSettings().macAddress, 0xfedcba987654ull);
}

TEST_F(NetworkConfig, NoReadableMacLeavesTheUnitWithoutIdentity)
{
    fakes::ScratchFolder folder;
    std::string path = folder.file("address");
    netPlatform().macAddressPath = path.c_str();
    // nullptr leaves the file unwritten, so the first pass finds no file. Then come an empty file,
    // one with only three bytes, and text that is not hex.
    for (const char* content : {static_cast<const char*>(nullptr), "", "00:11:22\n", "not-a-mac\n"}) {
        if (content)
            folder.write("address", content);
        networkInitMacIdentity();
        EXPECT_STREQ(networkSettings().macHostName, "") << (content ? content : "no file");
        EXPECT_EQ(networkSettings().macAddress, 0u);
        // With no identity, the heartbeat is never configured.
        EXPECT_TRUE(configured.empty());
    }
}

// ------------------------------------------------------------ route table

const char* kRouteHeading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The tables follow the /proc/net/route layout: each address is eight hex digits in memory order,
// so "0101A8C0" read byte by byte from the right gives 192.168.1.1. Flags 0003 sets both the up
// bit and the gateway bit.
TEST_F(NetworkConfig, DefaultGatewayFromTheRouteTable)
{
    fakes::ScratchFolder folder;
    struct Case {
        const char* what;
        std::string table;
        const char* interfaceName;
        const char* gateway; // nullptr: none found
    };
    const std::string up = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    // The first line is always skipped as the heading, even when it is a route; a record missing
    // fields is passed over and the next one is read.
    const Case cases[] = {
        {"the default route",
         std::string(kRouteHeading) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" + up, "eth0",
         "192.168.1.1"},
        {"first one wins",
         std::string(kRouteHeading) + up + "eth0\t00000000\t0201A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0",
         "192.168.1.1"},
        {"another interface's",
         std::string(kRouteHeading) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", nullptr},
        {"not up", std::string(kRouteHeading) + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0",
         nullptr},
        {"no gateway flag", std::string(kRouteHeading) + "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
         "eth0", nullptr},
        {"not the default", std::string(kRouteHeading) + "eth0\t0000000A\t0101A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n",
         "eth0", nullptr},
        {"a record missing fields", std::string(kRouteHeading) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\n" + up,
         "eth0", "192.168.1.1"},
        {"heading only", kRouteHeading, "eth0", nullptr},
        {"empty", "", "eth0", nullptr},
        {"the first line is the heading", up, "eth0", nullptr},
    };
    for (const Case& c : cases) {
        folder.write("route", c.table);
        // Pre-filled, so a lookup that finds nothing can be seen to leave the buffer alone.
        char gateway[kNetworkTextSize] = "unchanged";
        testing::internal::CaptureStdout();
        GatewayLookup found =
            networkLookUpGateway(folder.file("route").c_str(), c.interfaceName, gateway, sizeof gateway);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what << ": the caller tells what was not found";
        EXPECT_EQ(found, c.gateway ? GatewayLookup::Found : GatewayLookup::NoRoute) << c.what;
        EXPECT_STREQ(gateway, c.gateway ? c.gateway : "unchanged") << c.what;
    }
    char gateway[kNetworkTextSize] = "";
    // A file that cannot be opened is reported as NoTable, apart from NoRoute.
    EXPECT_EQ(networkLookUpGateway(folder.file("missing").c_str(), "eth0", gateway, sizeof gateway),
              GatewayLookup::NoTable);
}

TEST_F(NetworkConfig, InterfaceQueriesReleaseTheirSocketOnEveryPath)
{
    // eth0 answers both queries. nomask has an address, but its netmask request fails with
    // EADDRNOTAVAIL.
    fakes::interfaces["eth0"] = {true, fakes::address("10.0.0.5"), true, fakes::address("255.255.255.0")};
    fakes::interfaces["nomask"] = {true, fakes::address("10.0.0.6"), false, 0};

    char ip[kNetworkTextSize] = "", mask[kNetworkTextSize] = "";
    uint32_t ipRaw = 0, maskRaw = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(networkReadInterface("eth0", ip, mask, ipRaw, maskRaw), InterfaceQuery::Read);
    EXPECT_STREQ(ip, "10.0.0.5");
    EXPECT_STREQ(mask, "255.255.255.0");
    EXPECT_EQ(ipRaw, fakes::address("10.0.0.5"));
    EXPECT_EQ(maskRaw, fakes::address("255.255.255.0"));
    EXPECT_EQ(networkReadInterface("eth1", ip, mask, ipRaw, maskRaw), InterfaceQuery::Failed);
    fakes::logLines.clear();
    EXPECT_EQ(networkReadInterface("nomask", ip, mask, ipRaw, maskRaw), InterfaceQuery::Failed);
    EXPECT_STREQ(ip, "10.0.0.6"); // what it got before the netmask failed
    // The text in brackets is strerror of EADDRNOTAVAIL, logged at level 'r'.
    EXPECT_EQ(fakes::logLines, Lines{"rerror getting netmask (Cannot assign requested address)\n"});
    fakes::socketFails = true;
    // Without a socket the query cannot be made at all, which is CannotAsk rather than Failed.
    EXPECT_EQ(networkReadInterface("eth0", ip, mask, ipRaw, maskRaw), InterfaceQuery::CannotAsk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error getting netmask (Cannot assign requested address)\n"
                                                      "failed creating socket (Too many open files) (eth0)\n");
    // The first three calls opened a socket each, and every one was closed again, failure paths
    // included.
    EXPECT_EQ(fakes::socketsOpened, 3);
    EXPECT_EQ(fakes::socketsOpen, 0);
}

// ------------------------------------------------------------ address check

const char* kSetNetConfig10005 =
    "5A 00 00 00 5D 12 05 0A 07 44 65 7A 75 72 6F 00 0A 2B 73 65 74 4E 65 74 43 6F 6E 66 69 67 28 51 53 74 72 69 6E "
    "67 2C 51 53 74 72 69 6E 67 2C 51 53 74 72 69 6E 67 2C 62 6F 6F 6C 29 00 01 04 0A 09 31 30 2E 30 2E 30 2E 35 00 "
    "0A 0E 32 35 35 2E 32 35 35 2E 32 35 35 2E 30 00 0A 01 00 0B 01 00 5E 06";

// The arguments of a setNetConfig built in packet: three texts and the DHCP flag.
struct NetConfig {
    std::string ip, mask, gateway;
    bool dhcp;
    // The defaulted == lets EXPECT_EQ compare whole decoded results.
    bool operator==(const NetConfig&) const = default;
};
// Lets gtest print a NetConfig in failure messages.
std::ostream& operator<<(std::ostream& out, const NetConfig& c)
{
    return out << "(" << c.ip << ", " << c.mask << ", " << c.gateway << ", " << c.dhcp << ")";
}
// Reads one String field at offset and moves offset past it. A missing field fails the test and
// yields an empty text, so decoding can go on.
std::string textAt(const uint8_t* packet, uint32_t& offset)
{
    const char* text = fieldReadString(packet, offset);
    EXPECT_NE(text, nullptr) << "no String field at " << offset;
    return text ? text : "";
}
NetConfig argumentsOf(const uint8_t* packet)
{
    // Decoding starts at offset 7, and the first two String fields are skipped before the argument
    // list.
    uint32_t offset = 7;
    fieldReadString(packet, offset);
    fieldReadString(packet, offset);
    offset += 2; // argument marker and count
    NetConfig c;
    c.ip = textAt(packet, offset);
    c.mask = textAt(packet, offset);
    c.gateway = textAt(packet, offset);
    // The flag's byte sits two bytes past the end of the gateway text.
    c.dhcp = packet[offset + 2] != 0;
    return c;
}

// Ticks the address check against a scratch route table and a fake eth0. folder is declared before
// route, so it already exists when route's initializer asks it for a path.
class AddressCheck : public NetworkConfig {
protected:
    fakes::ScratchFolder folder;
    std::string route = folder.file("route");
    uint8_t packet[kPacketMaxSize] = {};
    void SetUp() override
    {
        NetworkConfig::SetUp();
        // Route reads go to the scratch table instead of the missing path that Installed set.
        netPlatform().routeTablePath = route.c_str();
        setDefaultRoute("0101000A"); // 10.0.1.1
        fakes::interfaces["eth0"] = {true, fakes::address("10.0.0.5"), true, fakes::address("255.255.255.0")};
    }
    void setDefaultRoute(const char* gateway)
    {
        folder.write("route", std::string(kRouteHeading) + "eth0\t00000000\t" + gateway +
                                  "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    }
    // One tick: the arguments of the setNetConfig built, or nothing.
    std::optional<NetConfig> tick()
    {
        // Cleared before each tick, so bytes left from an earlier packet cannot be decoded as a
        // new one.
        memset(packet, 0, sizeof packet);
        testing::internal::CaptureStdout();
        uint32_t n = networkCheckAddressChange(packet);
        // The printed report is discarded here; tests that check it call networkCheckAddressChange
        // themselves.
        testing::internal::GetCapturedStdout();
        if (n == 0)
            return std::nullopt;
        // The returned length must match the length the packet states, and its check bytes must
        // hold.
        EXPECT_EQ(n, packetTotalLength(packet));
        EXPECT_TRUE(checkBytesHold(packet, n));
        return argumentsOf(packet);
    }
};

TEST_F(AddressCheck, FirstTickAlwaysReportsWithTheExactPacket)
{
    // The first check reports although nothing has changed before it. The gateway is empty because
    // DHCP is off.
    testing::internal::CaptureStdout();
    uint32_t n = networkCheckAddressChange(packet);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "New Dezuro addresses: ip 10.0.0.5, netmask 255.255.255.0, gateway \n");
    EXPECT_EQ(fakes::logLines, Lines{"iNew Dezuro addresses: ip 10.0.0.5, netmask 255.255.255.0, gateway \n"});
    EXPECT_EQ(hex(bytesOf(packet, n)), kSetNetConfig10005);
    // The first report also configures the heartbeat with the address read.
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].ip, fakes::address("10.0.0.5"));
    EXPECT_EQ(configured[0].mask, fakes::address("255.255.255.0"));

    // Same address on the next tick: no report and no new heartbeat.
    EXPECT_EQ(tick(), std::nullopt);
    EXPECT_EQ(configured.size(), 1u);
}

TEST_F(AddressCheck, FallsBackToTheAliasThenToNoAddress)
{
    // Without eth0, the alias eth0:avahi is asked next.
    fakes::interfaces.erase("eth0");
    fakes::interfaces["eth0:avahi"] = {true, fakes::address("169.254.7.9"), true, fakes::address("255.255.0.0")};
    EXPECT_EQ(tick(), (NetConfig{"169.254.7.9", "255.255.0.0", "", false}));
    // The stored gateway text is the no-address marker, while the packet's gateway field is empty.
    EXPECT_STREQ(networkSettings().gatewayText, kNetworkNoAddress);
    EXPECT_EQ(configured.back().ip, fakes::address("169.254.7.9"));

    fakes::interfaces.erase("eth0:avahi");
    // When no interface answers, both texts become the dashed form and ipRaw becomes 0.
    EXPECT_EQ(tick(), (NetConfig{"---.---.---.---", "---.---.---.---", "", false}));
    EXPECT_EQ(networkSettings().ipRaw, 0u);
    EXPECT_EQ(configured.back().ip, 0u);
    // Still no address, and that was already reported, so nothing new is sent.
    EXPECT_EQ(tick(), std::nullopt);

    // An eth0 with an address but no netmask: the address is not taken.
    fakes::interfaces["eth0"] = {true, fakes::address("10.0.0.5"), false, 0};
    configured.clear();
    // eth0 fails on its netmask, so the unit stays at no address and nothing changes.
    EXPECT_EQ(tick(), std::nullopt);
    EXPECT_TRUE(configured.empty());
}

TEST_F(AddressCheck, ChangesReportAndReconfigureTheHeartbeat)
{
    ASSERT_TRUE(tick());
    // A changed address is reported and reconfigures the heartbeat.
    fakes::interfaces["eth0"].ip = fakes::address("10.0.0.77");
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.77", "255.255.255.0", "", false}));
    ASSERT_EQ(configured.size(), 2u);
    EXPECT_EQ(configured[1].ip, fakes::address("10.0.0.77"));
    fakes::interfaces["eth0"].mask = fakes::address("255.255.0.0");
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.77", "255.255.0.0", "", false}));
    EXPECT_EQ(configured.size(), 3u);

    // Asked for: the same values again, the heartbeat left alone.
    networkRequestAddressReport();
    // networkRequestAddressReport forces a report with unchanged values and leaves the heartbeat
    // alone.
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.77", "255.255.0.0", "", false}));
    EXPECT_EQ(configured.size(), 3u);
    EXPECT_EQ(tick(), std::nullopt);
}

TEST_F(AddressCheck, ReportRequestFromTheHostShowsAtTheNextTick)
{
    ASSERT_TRUE(tick());
    // Sub-command 5, as the host sends it.
    NetworkInfoPacket p(5, "");
    networkOnInfoCommand(p.bytes);
    // The resync request is handed out once and then cleared.
    EXPECT_TRUE(networkTakeResyncRequest()) << "the host that asks is told everything again first";
    EXPECT_FALSE(networkTakeResyncRequest());
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.5", "255.255.255.0", "", false}));
    EXPECT_EQ(tick(), std::nullopt);
    // The reports after a deviceOnline are no host's request.
    networkRequestAddressReport();
    EXPECT_FALSE(networkTakeResyncRequest());
}

// With no descriptor left for the query, the address cannot be asked: that
// says nothing of the interface. The last address stands (the heartbeat
// stays, the unit stays on the LAN) and nothing is reported.
TEST_F(AddressCheck, AnAddressThatCannotBeAskedIsNotNoAddress)
{
    // The first tick stores 10.0.0.5.
    ASSERT_TRUE(tick());
    fakes::logLines.clear();
    fakes::socketFails = true;
    // No query can open a socket, so none of the three ticks reports anything.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tick(), std::nullopt);
    EXPECT_EQ(configured.size(), 1u) << "the heartbeat is left alone";
    EXPECT_STREQ(networkSettings().ipText, "10.0.0.5");
    EXPECT_EQ(networkSettings().ipRaw, fakes::address("10.0.0.5"));
    // One log line for three failed ticks.
    EXPECT_EQ(fakes::logLines, Lines{"rfailed creating socket (Too many open files) (eth0)\n"}) << "told once a run";

    // Descriptors free again, and the address moved meanwhile.
    fakes::socketFails = false;
    fakes::interfaces["eth0"].ip = fakes::address("10.0.0.6");
    // Once sockets work again, the moved address is reported.
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.6", "255.255.255.0", "", false}));
    fakes::socketFails = true;
    fakes::logLines.clear();
    EXPECT_EQ(tick(), std::nullopt);
    // After a successful tick, a failure starts a new run and is logged again.
    EXPECT_EQ(fakes::logLines.size(), 1u) << "a new run is told again";

    // Gone for real: no address is still reported as such.
    fakes::socketFails = false;
    fakes::interfaces.erase("eth0");
    EXPECT_EQ(tick(), (NetConfig{"---.---.---.---", "---.---.---.---", "", false}));
}

TEST_F(AddressCheck, GatewayIsWatchedAndReportedUnderDhcpOnly)
{
    // Set directly, without sub-command 0, so no DHCP set-up runs.
    networkSettings().dhcpEnabled = true;
    // Under DHCP the gateway comes from the route table: "0101000A" gives 10.0.1.1.
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.5", "255.255.255.0", "10.0.1.1", true}));
    EXPECT_EQ(tick(), std::nullopt);
    setDefaultRoute("0201000A");
    // Under DHCP a gateway change alone is reported: "0201000A" gives 10.0.1.2.
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.5", "255.255.255.0", "10.0.1.2", true}));

    // Static again: the gateway sent is the last one DHCP gave, and gateway
    // changes alone are not reported.
    setDefaultRoute("0301000A");
    networkSettings().dhcpEnabled = false;
    EXPECT_EQ(tick(), std::nullopt);
    networkRequestAddressReport();
    // The forced report carries the gateway stored while DHCP was on.
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.5", "255.255.255.0", "10.0.1.2", false}));
    setDefaultRoute("0401000A");
    EXPECT_EQ(tick(), std::nullopt);
}

TEST_F(AddressCheck, UnderDhcpAnAddressWithoutADefaultRouteStands)
{
    networkSettings().dhcpEnabled = true;
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.5", "255.255.255.0", "10.0.1.1", true}));
    size_t configuredBefore = configured.size();

    // A LAN whose DHCP server gives no router: the address stays, the
    // gateway is reported empty, and the missing route is told once.
    folder.write("route", kRouteHeading);
    // Three ticks after the route goes. Only the first one reports, and only it prints the error
    // line.
    struct Tick {
        const char* what;
        std::optional<NetConfig> report;
        const char* printed; // besides the report's own line
    } ticks[] = {
        {"the route goes", NetConfig{"10.0.0.5", "255.255.255.0", "", true}, "error finding default gateway\n"},
        {"still none", std::nullopt, ""},
        {"and still none", std::nullopt, ""},
    };
    for (const Tick& t : ticks) {
        memset(packet, 0, sizeof packet);
        testing::internal::CaptureStdout();
        uint32_t n = networkCheckAddressChange(packet);
        std::string printed = testing::internal::GetCapturedStdout();
        if (t.report) {
            ASSERT_GT(n, 0u) << t.what;
            EXPECT_EQ(argumentsOf(packet), *t.report) << t.what;
            // Cuts the report's own line and everything after it, leaving what was printed before
            // it.
            printed.erase(printed.find("New Dezuro addresses"));
        } else {
            EXPECT_EQ(n, 0u) << t.what;
        }
        EXPECT_EQ(printed, t.printed) << t.what;
        // The address is kept through every tick.
        EXPECT_EQ(networkSettings().ipRaw, fakes::address("10.0.0.5")) << t.what;
        EXPECT_STREQ(networkSettings().gatewayText, "") << t.what;
    }
    EXPECT_EQ(configured.size(), configuredBefore) << "the heartbeat keeps its address";

    // The route comes back, and goes again: told again.
    setDefaultRoute("0501000A");
    // The route's return is a gateway change, so it is reported.
    EXPECT_EQ(tick(), (NetConfig{"10.0.0.5", "255.255.255.0", "10.0.1.5", true}));
    folder.write("route", kRouteHeading);
    testing::internal::CaptureStdout();
    networkCheckAddressChange(packet);
    // Once the route has been found again, its next loss is told again.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error finding default gateway\n"), std::string::npos);

    // A route table that cannot be read is told on the console and in the log.
    netPlatform().routeTablePath = "/nonexistent/route";
    fakes::logLines.clear();
    testing::internal::CaptureStdout();
    networkCheckAddressChange(packet);
    // The message names /proc/net/route whatever path the platform was given.
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("couldn't open /proc/net/route (No such file or directory)\n"),
        std::string::npos);
    // The same message is logged at level 'r' as well as printed.
    EXPECT_NE(std::find(fakes::logLines.begin(), fakes::logLines.end(),
                        "rcouldn't open /proc/net/route (No such file or directory)\n"),
              fakes::logLines.end());
}

} // namespace
