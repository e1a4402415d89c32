#include "web/url_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlTable, BuiltWithEighteenPathsFromSlotOne)
{
    UrlTable table{};
    urlTableInit(table);
    EXPECT_EQ(table.count, 19);
    EXPECT_EQ(table.slots[0].path, nullptr);
    EXPECT_EQ(table.slots[0].handler, nullptr);
    for (int32_t slot = 1; slot < table.count; ++slot) {
        ASSERT_NE(table.slots[slot].handler, nullptr) << slot;
        EXPECT_EQ(std::string(table.slots[slot].path).rfind("/brambleworks/", 0), 0u) << slot;
    }
    // Only the three asynchronous endpoints take WebData.
    for (int32_t slot = 1; slot < table.count; ++slot)
        EXPECT_EQ(table.slots[slot].takesWebData, slot >= 14 && slot <= 16) << slot;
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
    table.count = 1;
    for (int i = 1; i < kUrlSlots; ++i)
        urlTableRegister(table, "/brambleworks/p", anyHandler, false);
    EXPECT_EQ(table.count, kUrlSlots);
    urlTableRegister(table, "/brambleworks/extra", anyHandler, false);
    EXPECT_EQ(table.count, kUrlSlots + 1);
    EXPECT_EQ(urlTableFind(table, "/brambleworks/extra"), 0);
    EXPECT_EQ(urlTableFind(table, "/brambleworks/p"), 1);
}

} // namespace
