/*
 * Tests the URL table that routes request paths to endpoint handlers. urlTableInit fills slots
 * from 1 with each path, its handler and two flags, and leaves slot 0 empty so that urlTableFind
 * can return 0 for no match. Lookup returns the first slot, in order, whose path is a prefix of
 * the URI. The tests fix the whole table, the one prefix overlap it allows, lookup results for
 * matching and non-matching URIs, and what registration does once the fixed slot array is full.
 */
#include "web/url_table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "web/device_endpoints.h"
#include "web/event_endpoint.h"
#include "web/file_endpoints.h"
#include "web/log_endpoint.h"
#include "web/settings_endpoints.h"
#include "web/status_endpoint.h"
#include "web/takelist_endpoints.h"
#include "web/transport_endpoints.h"

namespace {

TEST(UrlTable, BuiltWithItsPathsFromSlotOne)
{
    UrlTable table{};
    urlTableInit(table);
    // The count includes the empty slot 0, so 21 means 20 registered paths.
    EXPECT_EQ(table.count, 21);
    EXPECT_EQ(table.slots[0].path, nullptr);
    EXPECT_EQ(table.slots[0].handler, nullptr);
    // Each path reaches its own endpoint's handler; only the three
    // asynchronous endpoints take WebData; the two additions behind the
    // original eighteen are not logged.
    struct Slot {
        const char* path;
        EndpointHandler handler;
        bool takesWebData;
        bool logged = true;
    } expected[] = {
        {nullptr, nullptr, false},
        {"/brambleworks/devtbl", endpointDevtbl, false},
        {"/brambleworks/tmcode", endpointTmcode, false},
        {"/brambleworks/framerate", endpointFramerate, false},
        {"/brambleworks/transport", endpointTransport, false},
        {"/brambleworks/settransport", endpointSetTransport, false},
        {"/brambleworks/getsettings", endpointGetSettings, false},
        {"/brambleworks/setsettinglink", endpointSetSettingLink, false},
        {"/brambleworks/setsetting", endpointSetSetting, false},
        {"/brambleworks/linksetting", endpointLinkSetting, false},
        {"/brambleworks/update", endpointUpdate, false},
        {"/brambleworks/gettakelist", endpointGetTakeList, false},
        {"/brambleworks/gettlentry", endpointGetTlEntry, false},
        {"/brambleworks/invoke", endpointInvoke, false},
        {"/brambleworks/filedetails", endpointFileDetails, true},
        {"/brambleworks/filetracks", endpointFileTracks, true},
        {"/brambleworks/getlistsetting", endpointGetListSetting, true},
        {"/brambleworks/setlistsetting", endpointSetListSetting, false},
        {"/brambleworks/filecopy", endpointFileCopy, false},
        {"/brambleworks/log", endpointLog, false, false},
        {"/brambleworks/status", endpointStatus, false, false},
    };
    ASSERT_EQ(std::size(expected), static_cast<size_t>(table.count));
    for (int32_t slot = 1; slot < table.count; ++slot) {
        const Slot& e = expected[slot];
        EXPECT_STREQ(table.slots[slot].path, e.path) << "slot " << slot;
        EXPECT_EQ(table.slots[slot].handler, e.handler) << "slot " << slot << ", " << e.path;
        EXPECT_EQ(table.slots[slot].takesWebData, e.takesWebData) << "slot " << slot << ", " << e.path;
        EXPECT_EQ(table.slots[slot].logged, e.logged) << "slot " << slot << ", " << e.path;
    }
}

TEST(UrlTable, NoPathBeginsWithAnotherSaveTheOneThatStandsBeforeIt)
{
    UrlTable table{};
    urlTableInit(table);
    for (int32_t a = 1; a < table.count; ++a) {
        for (int32_t b = 1; b < table.count; ++b) {
            std::string longer = table.slots[a].path;
            std::string shorter = table.slots[b].path;
            // Only pairs in which one path begins with the other get past this test. setsetting
            // (slot 8) must stand after setsettinglink (slot 7); otherwise a first-prefix lookup
            // would send every setsettinglink URI to setsetting.
            if (a == b || longer.compare(0, shorter.size(), shorter) != 0)
                continue;
            EXPECT_LT(a, b) << longer << " begins with " << shorter << " but stands after it";
            EXPECT_EQ(longer, "/brambleworks/setsettinglink") << "a new path begins with " << shorter;
        }
    }
}

TEST(UrlTable, FirstPrefixMatchInSlotOrder)
{
    UrlTable table{};
    urlTableInit(table);
    struct Case {
        const char* uri;
        int32_t slot;
    } cases[] = {
        {"/brambleworks/devtbl", 1},
        {"/brambleworks/tmcode", 2},
        {"/brambleworks/tmcodeX", 2},
        {"/brambleworks/framerate?", 3},
        {"/brambleworks/transport", 4},
        {"/brambleworks/settransport?play", 5},
        {"/brambleworks/getsettings?A,B", 6},
        {"/brambleworks/setsettinglink?x=1", 7},
        {"/brambleworks/setsetting?x=1", 8},
        {"/brambleworks/linksetting?x=1", 9},
        {"/brambleworks/update", 10},
        {"/brambleworks/update?anything", 10},
        {"/brambleworks/gettakelist?first", 11},
        {"/brambleworks/gettlentry", 12},
        {"/brambleworks/invoke?RemoteApi/stop()/0", 13},
        {"/brambleworks/filedetails?a.wav", 14},
        {"/brambleworks/filetracks?1", 15},
        {"/brambleworks/getlistsetting?Recent", 16},
        {"/brambleworks/setlistsetting?Recent/a", 17},
        {"/brambleworks/filecopy?a.wav,1", 18},
        {"/brambleworks/log", 19},
        {"/brambleworks/log?after=7", 19},
        {"/brambleworks/status", 20},
        {"/brambleworks/lo", 0},
        {"/brambleworks/", 0},
        {"/brambleworks/upd", 0},
        {"/Brambleworks/update", 0},
        {"/other/update", 0},
        {"/index.html", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlTableFind(table, c.uri), c.slot) << (c.uri ? c.uri : "(none)");
}

int32_t anyHandler(WebRequest&, uint8_t*) { return 0; }

TEST(UrlTable, EntriesBeyondTheLastSlotAreCountedButNeverStored)
{
    UrlTable table{};
    // Starting the count at 1 keeps slot 0 free, as urlTableInit does.
    table.count = 1;
    for (int i = 1; i < kUrlSlots; ++i)
        urlTableRegister(table, "/brambleworks/p", anyHandler, false);
    EXPECT_EQ(table.count, kUrlSlots);
    urlTableRegister(table, "/brambleworks/extra", anyHandler, false);
    // A registration past the last slot still raises the count, but the path is not stored, so
    // lookup cannot find it. Among the duplicate "/p" paths, the first one, in slot 1, is the one
    // returned.
    EXPECT_EQ(table.count, kUrlSlots + 1);
    EXPECT_EQ(urlTableFind(table, "/brambleworks/extra"), 0);
    EXPECT_EQ(urlTableFind(table, "/brambleworks/p"), 1);
}

} // namespace
