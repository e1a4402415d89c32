/*
 * Exercises a fixed-size device table whose rows 0 and 1 are fixed local rows and whose later rows
 * hold peer units matched by MAC. Heartbeats add or update those rows, aging passes remove them,
 * and each change goes to one observer. The fixture initialises a fresh table, then installs
 * `record`, which copies every notice into `notices` as the row stood at that moment.
 * `heartbeat(n)` gives unit n a name, host name, address and MAC that all derive from n. `notices`
 * lives at namespace scope and is cleared by each SetUp, and the shared rooms are reset before and
 * after each test.
 */
#include "discovery/device_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/rooms.h"

namespace {

// What the observer saw, with the row as it stood at the call.
struct Notice {
    int32_t index;
    bool online;
    std::string name;
    std::string hostName;
    uint32_t ip;
    // The defaulted equality lets one EXPECT_EQ compare a whole notice, and the stream operator
    // below prints the notice when a comparison fails.
    bool operator==(const Notice&) const = default;
};
// `record` receives no context argument, so it can only store what it sees in a vector at
// namespace scope.
std::vector<Notice> notices;
void record(int32_t index, const DeviceEntry& entry, bool online)
{
    notices.push_back({index, online, entry.name, entry.hostName, entry.ipAddress});
}

std::ostream& operator<<(std::ostream& out, const Notice& n)
{
    return out << "{" << n.index << (n.online ? " online " : " offline ") << n.name << "/" << n.hostName << " ip "
               << n.ip << "}";
}

// Unit 2 gets 0x7F000002, MAC 0x001122000002 and host "bwkex-100002", so no two unit numbers ever
// share an address, MAC or host name.
uint32_t peerIp(int n) { return 0x7F000000u + static_cast<uint32_t>(n); }
uint64_t peerMac(int n) { return 0x001122000000ull + static_cast<uint64_t>(n); }
std::string peerHost(int n) { return "bwkex-" + std::to_string(100000 + n); }

class DeviceTableTest : public testing::Test {
protected:
    CapturedLog log;
    // The table is value-initialised so that it starts with a count of zero, which the init test
    // checks before calling init.
    DeviceTable t{};

    void SetUp() override
    {
        notices.clear();
        resetAllRooms();
        // Init runs before the observer is installed, because once an observer is set, init leaves
        // the table untouched.
        deviceTableInit(t);
        deviceTableSetObserver(t, record);
        // This clears the init log line, so that each test sees only the lines it causes itself.
        log.clear();
    }
    void TearDown() override { resetAllRooms(); }
    // Returns what the table returns: true when the beat wrote and reported the row, false when
    // nothing changed or the beat was refused.
    bool heartbeat(int n, const std::string& name = "")
    {
        // An empty name becomes "unitN", so this helper never sends an empty name, and tests that
        // need one call deviceTableOnHeartbeat directly.
        std::string shown = name.empty() ? "unit" + std::to_string(n) : name;
        return deviceTableOnHeartbeat(t, shown.c_str(), peerHost(n).c_str(), peerIp(n), peerMac(n));
    }
};

// Uses its own table rather than the fixture, so that the state before init can be checked.
TEST(DeviceTableInit, FixedRowsAreWrittenBeforeTheObserverAndNeverMatched)
{
    CapturedLog log;
    DeviceTable t{};
    EXPECT_EQ(deviceTableCount(t), 0);
    EXPECT_EQ(deviceTableHostNameAt(t, 0), nullptr);
    EXPECT_FALSE(deviceTableLocalReady(t));

    deviceTableInit(t);
    EXPECT_EQ(CapturedLog::lines(), std::vector<std::string>{"iInit device table\n"});
    EXPECT_EQ(deviceTableCount(t), 2);
    EXPECT_TRUE(deviceTableLocalReady(t));
    EXPECT_STREQ(deviceTableNameAt(t, 0), "KEX_DEV");
    EXPECT_STREQ(deviceTableHostNameAt(t, 0), "KEX_DEV");
    EXPECT_STREQ(deviceTableNameAt(t, 1), "KEX_CGI_DEV");
    EXPECT_STREQ(deviceTableHostNameAt(t, 1), "KEX_CGI_DEV");
    // The null pointer is cast so that the braced list has a single element type. A null, empty or
    // fixed host name never matches a row.
    for (const char* fixed : {"KEX_DEV", "KEX_CGI_DEV", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(deviceTableFindByHostName(t, fixed), -1) << (fixed ? fixed : "null");
    EXPECT_FALSE(deviceTableIsPeer(t, 0));
    EXPECT_FALSE(deviceTableIsPeer(t, 1));

    // Once the observer is installed, init leaves the table alone.
    notices.clear();
    deviceTableSetObserver(t, record);
    // The count of 7 is a marker: a second init that rewrote the table would set the count back to
    // 2.
    t.count = 7;
    deviceTableInit(t);
    EXPECT_EQ(deviceTableCount(t), 7);
    EXPECT_TRUE(notices.empty());
}

TEST_F(DeviceTableTest, LookupsOutsideTheTableYieldNone)
{
    ASSERT_TRUE(heartbeat(2));
    struct Case {
        int32_t index;
        bool exists;
    } cases[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {3, false}, {127, false}, {128, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(deviceTableNameAt(t, c.index) != nullptr, c.exists) << c.index;
        EXPECT_EQ(deviceTableHostNameAt(t, c.index) != nullptr, c.exists) << c.index;
    }
    // The fixed rows have names but are not peers, so only row 2 passes.
    for (int32_t index : {-1, 0, 1, 3, 128})
        EXPECT_FALSE(deviceTableIsPeer(t, index)) << index;
    EXPECT_TRUE(deviceTableIsPeer(t, 2));
}

TEST_F(DeviceTableTest, NewUnitIsWrittenThenReported)
{
    EXPECT_TRUE(heartbeat(2));
    ASSERT_EQ(notices.size(), 1u);
    // The notice already carries the new fields, which shows that the row is written before the
    // observer is called.
    EXPECT_EQ(notices[0], (Notice{2, true, "unit2", peerHost(2), peerIp(2)}));
    EXPECT_EQ(deviceTableCount(t), 3);
    EXPECT_EQ(deviceTableFindByHostName(t, peerHost(2).c_str()), 2);
    EXPECT_EQ(deviceTableAddressAt(t, 2), peerIp(2));
}

TEST_F(DeviceTableTest, AKnownUnitsHeartbeatOnlyResetsItsCount)
{
    ASSERT_TRUE(heartbeat(2));
    // Two aging passes with no heartbeat raise the row's missed count to 2.
    deviceTableAge(t);
    deviceTableAge(t);
    EXPECT_EQ(t.rows[2].missedBeats, 2);
    notices.clear();
    log.clear();
    // An identical beat returns false and sends no notice. It only resets the missed count and
    // logs the level line.
    EXPECT_FALSE(heartbeat(2));
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(t.rows[2].missedBeats, 0);
    EXPECT_EQ(CapturedLog::lines(), std::vector<std::string>{"iunit2 hb level = 0\n"});
}

TEST_F(DeviceTableTest, AChangedUnitIsReportedAgainAtItsRow)
{
    ASSERT_TRUE(heartbeat(2));
    ASSERT_TRUE(heartbeat(3));
    notices.clear();
    struct Change {
        const char* what;
        std::string name;
        std::string hostName;
        uint32_t ip;
    } changes[] = {
        {"address", "unit2", peerHost(2), peerIp(9)},
        {"name", "renamed", peerHost(2), peerIp(9)},
        {"host name", "renamed", "bwkex-other", peerIp(9)},
    };
    // Every change keeps MAC 2, so it lands on row 2 and not on a new row, even after the host
    // name itself changes. The count of 4 is the two fixed rows plus units 2 and 3.
    for (const Change& c : changes) {
        EXPECT_TRUE(deviceTableOnHeartbeat(t, c.name.c_str(), c.hostName.c_str(), c.ip, peerMac(2))) << c.what;
        ASSERT_FALSE(notices.empty()) << c.what;
        EXPECT_EQ(notices.back(), (Notice{2, true, c.name, c.hostName, c.ip})) << c.what;
    }
    EXPECT_EQ(notices.size(), 3u);
    EXPECT_EQ(deviceTableCount(t), 4);
}

TEST_F(DeviceTableTest, HolesStayUntilReusedAndOnlyTheLastRowShrinksTheCount)
{
    // Units 2, 3 and 4 take rows 2 to 4, which makes the count 5.
    for (int n : {2, 3, 4})
        ASSERT_TRUE(heartbeat(n));
    struct Step {
        const char* what;
        int action; // > 0: heartbeat of that unit; < 0: remove that row
        int32_t count;
        int32_t rowOf5; // where unit 5 lives, -1 for nowhere
    } steps[] = {
        {"remove row 3", -3, 5, -1},
        {"new unit takes the hole", 5, 5, 3},
        {"remove row 4", -4, 4, 3},
        {"remove row 2 leaves a hole below the end", -2, 4, 3},
        {"removing the last row shrinks the count by one only", -3, 3, -1},
    };
    // Tracing the steps: removing row 3 leaves a hole and the count stays 5. Unit 5 then fills row
    // 3. Removing row 4, the last row, drops the count to 4. Removing row 2 leaves the count at 4.
    // Removing row 3 drops it to 3, not to 2, even though row 2 is free.
    for (const Step& s : steps) {
        if (s.action > 0)
            heartbeat(s.action);
        else
            deviceTableRemove(t, -s.action);
        EXPECT_EQ(deviceTableCount(t), s.count) << s.what;
        EXPECT_EQ(deviceTableFindByHostName(t, peerHost(5).c_str()), s.rowOf5) << s.what;
    }
}

TEST_F(DeviceTableTest, RemovalReportsTheRowFirstThenClearsIt)
{
    ASSERT_TRUE(heartbeat(2));
    notices.clear();
    deviceTableRemove(t, 2);
    ASSERT_EQ(notices.size(), 1u);
    // The offline notice still carries the old name, host and address, so the observer sees which
    // unit left before the row is wiped.
    EXPECT_EQ(notices[0], (Notice{2, false, "unit2", peerHost(2), peerIp(2)}));
    EXPECT_EQ(t.rows[2].name[0], 0);
    EXPECT_EQ(t.rows[2].macAddress, 0u);
    EXPECT_FALSE(deviceTableIsPeer(t, 2));
    EXPECT_EQ(deviceTableCount(t), 2);
}

TEST_F(DeviceTableTest, FixedRowsAndRowsBeyondTheTableAreNeverRemoved)
{
    // Negative indices, the two fixed rows and indices at or past the array size are all ignored
    // without a notice.
    for (int32_t index : {-1, 0, 1, 128, 1000})
        deviceTableRemove(t, index);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(deviceTableCount(t), 2);
    EXPECT_STREQ(deviceTableNameAt(t, 0), "KEX_DEV");
    EXPECT_STREQ(deviceTableNameAt(t, 1), "KEX_CGI_DEV");
}

TEST_F(DeviceTableTest, TheFifthAgingPassWithoutAHeartbeatRemoves)
{
    ASSERT_TRUE(heartbeat(2));
    ASSERT_TRUE(heartbeat(3));
    notices.clear();
    for (int pass = 1; pass <= 4; ++pass) {
        deviceTableAge(t);
        // Only unit 3 beats after each pass, so unit 2 alone collects missed beats: 4 after four
        // passes, with no notice.
        heartbeat(3);
    }
    EXPECT_TRUE(notices.empty()) << "four silent passes are survived";
    EXPECT_EQ(t.rows[2].missedBeats, 4);
    // The fifth pass removes row 2. Row 3 shows 1 because no beat followed this pass.
    deviceTableAge(t);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].index, 2);
    EXPECT_FALSE(notices[0].online);
    EXPECT_EQ(deviceTableFindByHostName(t, peerHost(3).c_str()), 3);
    EXPECT_EQ(t.rows[3].missedBeats, 1);
}

TEST_F(DeviceTableTest, AUnitWithoutAMacIsNoUnit)
{
    // MAC 0 marks a free row: such a unit would take the first hole and be
    // found in every hole after it.
    EXPECT_FALSE(deviceTableOnHeartbeat(t, "nomac", "bwkex-nomac", peerIp(2), 0));
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(deviceTableCount(t), 2);
    EXPECT_EQ(deviceTableFindByHostName(t, "bwkex-nomac"), -1);
}

// At a studio's power-up every unit beats before its host names it. Each
// keeps a row of its own all the same, and follows it when named; no unit
// takes another unit's row.
TEST_F(DeviceTableTest, EachUnitKeepsARowOfItsOwnNamedOrNot)
{
    struct Beat {
        const char* what;
        int unit;
        const char* name;
        std::string hostName; // empty: the unit's own
        int32_t row;          // where the unit is found after the beat
        bool reported;
    } beats[] = {
        {"an unnamed unit", 2, "", "", 2, true},
        {"a second unnamed unit gets a row of its own", 3, "", "", 3, true},
        {"the first beats again, still unnamed", 2, "", "", 2, false},
        {"and the second", 3, "", "", 3, false},
        {"a named unit", 4, "four", "", 4, true},
        {"the first is named: its row follows", 2, "studio A", "", 2, true},
        {"another unit with the second's host name", 5, "", peerHost(3), 5, true},
        {"the second keeps its row", 3, "", "", 3, false},
    };
    // A beat is reported only when it writes a row. The row is checked through its MAC, which
    // stays with the unit whether or not the unit is named.
    for (const Beat& b : beats) {
        notices.clear();
        std::string hostName = b.hostName.empty() ? peerHost(b.unit) : b.hostName;
        EXPECT_EQ(deviceTableOnHeartbeat(t, b.name, hostName.c_str(), peerIp(b.unit), peerMac(b.unit)), b.reported)
            << b.what;
        ASSERT_EQ(notices.size(), b.reported ? 1u : 0u) << b.what;
        if (b.reported) {
            EXPECT_EQ(notices[0], (Notice{b.row, true, b.name, hostName, peerIp(b.unit)})) << b.what;
        }
        EXPECT_EQ(t.rows[b.row].macAddress, peerMac(b.unit)) << b.what;
    }
    // Two fixed rows plus units 2, 3, 4 and 5 make a count of 6.
    EXPECT_EQ(deviceTableCount(t), 6);
    // Rows 3 and 5 share this host name, and the lookup returns the lower of the two.
    EXPECT_EQ(deviceTableFindByHostName(t, peerHost(3).c_str()), 3) << "the first with the name";

    // A row is free once its unit is gone, and only then.
    deviceTableRemove(t, 3);
    notices.clear();
    // Unit 6 takes row 3, the hole just freed, ahead of appending a new row.
    EXPECT_TRUE(deviceTableOnHeartbeat(t, "", peerHost(6).c_str(), peerIp(6), peerMac(6)));
    EXPECT_EQ(notices, (std::vector<Notice>{{3, true, "", peerHost(6), peerIp(6)}}));
}

TEST_F(DeviceTableTest, AFullTableIgnoresTheNextUnitUntilARowIsFreed)
{
    // Units 2 to 127 fill every peer row, giving a count of 128.
    for (int n = 2; n < kDeviceRows; ++n)
        ASSERT_TRUE(heartbeat(n)) << n;
    EXPECT_EQ(deviceTableCount(t), 128);
    notices.clear();
    // A new unit is refused without a notice, and it is not stored anywhere.
    EXPECT_FALSE(heartbeat(200));
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(deviceTableFindByHostName(t, peerHost(200).c_str()), -1);
    EXPECT_EQ(deviceTableCount(t), 128);

    // Freeing row 50 gives the waiting unit exactly that row.
    deviceTableRemove(t, 50);
    EXPECT_TRUE(heartbeat(200));
    EXPECT_EQ(deviceTableFindByHostName(t, peerHost(200).c_str()), 50);
}

TEST_F(DeviceTableTest, NamesAreCutTo32CharactersAndComparedOverThem)
{
    std::string name33(33, 'n');
    // "bwkex-" plus 27 letters is 33 characters, one more than is stored.
    std::string host33 = "bwkex-" + std::string(27, 'h');
    ASSERT_TRUE(deviceTableOnHeartbeat(t, name33.c_str(), host33.c_str(), peerIp(2), peerMac(2)));
    EXPECT_EQ(strlen(deviceTableNameAt(t, 2)), 32u);
    EXPECT_EQ(strlen(deviceTableHostNameAt(t, 2)), 32u);
    // The lookup compares only the first 32 characters, so both the 32-character prefix and the
    // full 33-character name find row 2.
    EXPECT_EQ(deviceTableFindByHostName(t, host33.substr(0, 32).c_str()), 2);
    EXPECT_EQ(deviceTableFindByHostName(t, host33.c_str()), 2);
    notices.clear();
    // The repeated beat truncates to the same stored values, so it counts as unchanged.
    EXPECT_FALSE(deviceTableOnHeartbeat(t, name33.c_str(), host33.c_str(), peerIp(2), peerMac(2)));
    EXPECT_TRUE(notices.empty());
}

TEST_F(DeviceTableTest, LocalIdentityIsWrittenOnlyWhenItChangesOrIsForced)
{
    struct Case {
        const char* what;
        const char* name;
        uint32_t ip;
        bool force;
        bool written;
    } cases[] = {
        {"first identity", "A", 0, false, true},
        {"same again", "A", 0, false, false},
        {"forced", "A", 0, true, true},
        {"new address", "A", 0xC0A8010A, false, true},
        {"new name", "B", 0xC0A8010A, false, true},
    };
    for (const Case& c : cases) {
        notices.clear();
        EXPECT_EQ(deviceTableSetLocal(t, c.name, "bwkex-0a0b0c", c.ip, 0x0011220A0B0Cull, c.force), c.written)
            << c.what;
        EXPECT_EQ(notices.size(), c.written ? 1u : 0u) << c.what;
        if (c.written) {
            EXPECT_EQ(notices[0], (Notice{0, true, c.name, "bwkex-0a0b0c", c.ip})) << c.what;
        }
    }
    // The local identity lives only in row 0. It adds no row, and it is never found by host name.
    EXPECT_EQ(deviceTableCount(t), 2);
    EXPECT_EQ(deviceTableFindByHostName(t, "bwkex-0a0b0c"), -1);
}

TEST_F(DeviceTableTest, AFreedRowIsNoSuchUnit)
{
    for (int n : {2, 3, 4})
        ASSERT_TRUE(heartbeat(n));
    // Row 3 becomes a hole while rows 2 and 4 keep the count at 5.
    deviceTableRemove(t, 3); // a hole below the count
    ASSERT_EQ(deviceTableCount(t), 5);
    struct Case {
        int32_t index;
        bool unit;
    } cases[] = {{2, true}, {3, false}, {4, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(deviceTableHostNameAt(t, c.index) != nullptr, c.unit) << c.index;
        EXPECT_EQ(deviceTableIsPeer(t, c.index), c.unit) << c.index;
        EXPECT_EQ(deviceTableAddressAt(t, c.index), c.unit ? peerIp(c.index) : 0u) << c.index;
    }
    // A hole returns an empty name rather than null, so a listing of the table still shows the
    // row. Its host name, peer status and address all read as absent.
    EXPECT_STREQ(deviceTableNameAt(t, 3), "") << "the table dump still lists the hole";

    ASSERT_TRUE(heartbeat(5)); // takes the hole
    EXPECT_STREQ(deviceTableHostNameAt(t, 3), peerHost(5).c_str());
    EXPECT_TRUE(deviceTableIsPeer(t, 3));
}

} // namespace
