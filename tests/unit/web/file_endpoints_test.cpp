/*
 * Tests the file and list endpoints through EndpointDriver. Each handler is started with URL
 * parameter text, and the test then checks the packet it sent (d.packet, d.last bytes long) and
 * the page it builds from the host's answers. The file details, file tracks and stored-list reads
 * send one call, wait for its Ok reply, and then collect items from WebData packets, answering
 * each with an Ok. Storing a list sends setListOfNvList in chunks, each small enough that its
 * length byte stays within 255, and waits for Ok between chunks. parseChunk takes one such chunk
 * apart.
 */
#include "web/file_endpoints.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/endpoint_driver.h"
#include "support/codec.h"

namespace {

using namespace codec;

class FileEndpoints : public EndpointTest {};

// The answer to a WebData packet: an Ok reply, nine bytes.
void expectOkReply(const EndpointDriver& d)
{
    // Every WebData packet gets the same nine-byte Ok reply; checkBytesHold checks the whole
    // packet.
    ASSERT_EQ(d.last, 9);
    EXPECT_EQ(hex(bytesOf(d.packet, 7)), "5A 00 00 00 04 F0 00");
    EXPECT_TRUE(checkBytesHold(d.packet, 9));
}

// Runs an asynchronous request: the call, its Ok reply, then the WebData packets.
std::string runAsync(EndpointHandler handler, const std::string& parameters, const std::vector<Bytes>& data)
{
    EndpointDriver d(handler, parameters);
    d.start();
    EXPECT_GT(d.last, 0);
    // deliver returns -1 while the handler still waits and 0 once it is done. The Ok to the call
    // leaves it waiting for data.
    EXPECT_EQ(d.deliver(ok()), -1) << "waits for the data";
    for (const Bytes& packet : data) {
        d.deliver(packet);
        expectOkReply(d);
    }
    return d.page();
}

TEST_F(FileEndpoints, FileDetailsCall)
{
    struct Case {
        const char* parameters;
        Bytes expected;
    } cases[] = {
        {"Take001.wav", call("RemoteApi", "getFileDetailsAsyncRequest(QString)", {str("Take001.wav")})},
        {"Day%201%2FTake%2C1.wav", call("RemoteApi", "getFileDetailsAsyncRequest(QString)", {str("Day 1/Take,1.wav")})},
        {"", call("RemoteApi", "getFileDetailsAsyncRequest(QString)", {str("")})},
    };
    for (const Case& c : cases) {
        EndpointDriver d(endpointFileDetails, c.parameters);
        d.start();
        expectSent(d, c.expected);
    }
    // A 230-byte name is refused: start returns 0.
    EndpointDriver tooLong(endpointFileDetails, std::string(230, 'f'));
    EXPECT_EQ(tooLong.start(), 0);
}

TEST_F(FileEndpoints, FileDetailsPages)
{
    // Each item is split at its first '|'. "Key" with none gets an empty value, "K|a|b" keeps
    // "a|b" as its value, and "|v" has an empty key. A WebData packet with no items adds nothing,
    // and items from all packets are joined in order.
    struct Case {
        std::vector<Bytes> data;
        const char* body;
    } cases[] = {
        {{webData(2, {"A|1", "B|2"})}, R"({"FileDetails":{"A":"1","B":"2"}})"},
        {{webData(1, {"A|1"}), webData(2, {"B|2"})}, R"({"FileDetails":{"A":"1","B":"2"}})"},
        {{webData(1, {"A|1"}), webData(1, {}), webData(2, {"B|2", "C|3"})},
         R"({"FileDetails":{"A":"1","B":"2","C":"3"}})"},
        {{webData(2, {})}, R"({"FileDetails":{}})"},
        {{webData(1, {}), webData(2, {"A|1"})}, R"({"FileDetails":{"A":"1"}})"},
        {{webData(2, {"Key", "K|a|b", "|v"})}, R"({"FileDetails":{"Key":"","K":"a|b","":"v"}})"},
        {{webData(2, {"Na\"me|C:\\x \"y\""})}, R"({"FileDetails":{"Na\"me":"C:\\x \"y\""}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runAsync(endpointFileDetails, "a.wav", c.data), c.body);
}

TEST_F(FileEndpoints, FileTracks)
{
    struct Case {
        const char* parameters;
        int32_t number;
    } cases[] = {{"0x10", 16}, {"3", 3}, {"010", 8}, {"-2", -2}, {"", 0}, {"abc", 0}, {"7x", 7}};
    for (const Case& c : cases) {
        EndpointDriver d(endpointFileTracks, c.parameters);
        d.start();
        expectSent(d, call("RemoteApi", "getFileTracksAsyncRequest(int)", {i32(c.number)}));
    }
    EXPECT_EQ(runAsync(endpointFileTracks, "1", {webData(1, {"Track 1|Boom"}), webData(2, {"Track 2|Lav 1"})}),
              R"({"FileTracks":{"Track 1":"Boom","Track 2":"Lav 1"}})");
}

TEST_F(FileEndpoints, StoredList)
{
    std::string name40 = "ListNameOfFortyCharactersForTheTest_0123";
    ASSERT_EQ(name40.size(), 40u);
    EndpointDriver d(endpointGetListSetting, name40);
    d.start();
    expectSent(d, call("RemoteApi", "getListFromNvList(QString)", {str(name40)}));
    // The stored name, used as the page's key, keeps only the first 32 bytes, while the call to
    // the host carries all 40.
    EXPECT_EQ(std::string(d.request.lists.listName), name40.substr(0, 32));

    EXPECT_EQ(runAsync(endpointGetListSetting, name40, {webData(2, {"a", "b\"c"})}),
              "{\"" + name40.substr(0, 32) + R"(":["a","b\"c"]})");
    EXPECT_EQ(runAsync(endpointGetListSetting, "Recent", {webData(1, {"x"}), webData(2, {"y"})}),
              R"({"Recent":["x","y"]})");
    EXPECT_EQ(runAsync(endpointGetListSetting, "Empty", {webData(2, {})}), R"({"Empty":[]})");
    // The page key is the parameter text as given, not percent-decoded: "%20" stays, and the quote
    // is escaped.
    EXPECT_EQ(runAsync(endpointGetListSetting, "Odd%20\"n", {webData(2, {""})}), R"({"Odd%20\"n":[""]})");
}

TEST_F(FileEndpoints, ListNameIsCutBetweenCharacters)
{
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {std::string(31, 'n') + "\xc3\xa4x", std::string(31, 'n')},
        {std::string(30, 'n') + "\xc3\xa4x", std::string(30, 'n') + "\xc3\xa4"},
        {std::string(29, 'n') + "\xe2\x82\xac\xe2\x82\xac", std::string(29, 'n') + "\xe2\x82\xac"},
        {std::string(31, 'n') + "\xe9\xe9", std::string(31, 'n') + "\\u00e9"},
    };
    for (const Case& c : cases) {
        std::string body = runAsync(endpointGetListSetting, c.name, {webData(2, {"a\xe9"})});
        EXPECT_EQ(body, "{\"" + c.shown + "\":[\"a\\u00e9\"]}") << c.name;
    }
    EndpointDriver d(endpointGetListSetting, cases[0].name);
    d.start();
    // The host gets the name whole.
    expectSent(d, call("RemoteApi", "getListFromNvList(QString)", {str(cases[0].name)}));
}

TEST_F(FileEndpoints, AsyncRequestThatTheHostRefusesEndsEmpty)
{
    for (EndpointHandler handler : {endpointFileDetails, endpointFileTracks, endpointGetListSetting}) {
        EndpointDriver refused(handler, "1");
        refused.start();
        // A reply other than Ok ends the request at once (0) with an empty page. The second driver
        // shows that WebData arriving before any reply ends it the same way.
        EXPECT_EQ(refused.deliver(reply(2)), 0);
        EXPECT_EQ(refused.page(), "");
        // Data before the reply is no successful reply either.
        EndpointDriver early(handler, "1");
        early.start();
        EXPECT_EQ(early.deliver(webData(2, {"A|1"})), 0);
        EXPECT_EQ(early.page(), "");
    }
}

TEST_F(FileEndpoints, OnlyWebDataCarriesTheData)
{
    EndpointDriver d(endpointFileDetails, "a.wav");
    d.start();
    d.deliver(ok());
    // Once the call's Ok has come, a further Ok carrying an item is not data: the handler keeps
    // waiting and the page stays empty.
    EXPECT_EQ(d.deliver(ok({str("A|1")})), -1);
    EXPECT_EQ(d.page(), "");
    d.deliver(webData(2, {"A|1"}));
    expectOkReply(d);
    EXPECT_EQ(d.page(), R"({"FileDetails":{"A":"1"}})");
}

TEST_F(FileEndpoints, WebDataItemsAreReadOnlyWithinThePacket)
{
    EndpointDriver d(endpointFileDetails, "a.wav");
    d.start();
    d.deliver(ok());
    // Count 5, but the packet holds one whole item and an unterminated one.
    Bytes packet = hostFrame(0, 0, 0, Bytes{233, 2, 5, 'A', '|', '1', 0, 'B', '|'});
    d.deliver(packet);
    expectOkReply(d);
    // Only the terminated item "A|1" reaches the page; the rest of the claimed count is ignored,
    // and the packet is still answered Ok.
    EXPECT_EQ(d.page(), R"({"FileDetails":{"A":"1"}})");
}

// A chunk of setListOfNvList as sent: the flags and the items.
struct Chunk {
    uint8_t first = 0;
    uint8_t last = 0;
    std::vector<std::string> items;
    uint8_t lengthByte = 0;
};

// Checks that the sent packet is setListOfNvList for `name`, reads its first/last flags and its
// items, and checks every length the packet states. The expected head is the call with its final
// byte replaced by 4, followed by the name field. Byte 4 of the packet, the length byte, is left
// out of the comparison and checked through the total size instead.
Chunk parseChunk(const EndpointDriver& d, const std::string& name)
{
    Chunk c;
    Bytes head = call("RemoteApi", "setListOfNvList(QString,bool,bool,QStringList)");
    head.pop_back();
    head.push_back(4);
    Bytes nameField = str(name);
    head.insert(head.end(), nameField.begin(), nameField.end());
    // All but the length byte, which is checked through the size.
    EXPECT_EQ(hex(bytesOf(d.packet, 4)), hex(Bytes(head.begin(), head.begin() + 4)));
    EXPECT_EQ(hex(bytesOf(d.packet + 5, head.size() - 5)), hex(Bytes(head.begin() + 5, head.end())));
    size_t p = head.size();
    // Two three-byte fields follow the head, each of type 11 with its flag in the third byte:
    // first, then last.
    EXPECT_EQ(d.packet[p], 11);
    c.first = d.packet[p + 2];
    EXPECT_EQ(d.packet[p + 3], 11);
    c.last = d.packet[p + 5];
    p += 6;
    // Next comes the string-list field: type 14, its length n, an item count, then NUL-terminated
    // items. used starts at 1 for the count byte, so n must equal the count byte plus every item
    // with its terminator.
    EXPECT_EQ(d.packet[p], 14);
    uint8_t n = d.packet[p + 1];
    uint8_t count = d.packet[p + 2];
    const char* s = reinterpret_cast<const char*>(d.packet + p + 3);
    size_t used = 1;
    for (int i = 0; i < count; ++i) {
        c.items.emplace_back(s);
        used += strlen(s) + 1;
        s += strlen(s) + 1;
    }
    EXPECT_EQ(n, used);
    c.lengthByte = d.packet[4];
    // Two bytes follow the list field, and the length byte counts everything after the first five
    // bytes of the packet.
    EXPECT_EQ(static_cast<size_t>(d.last), p + 2 + used + 2);
    EXPECT_EQ(static_cast<size_t>(d.last), c.lengthByte + 5u);
    EXPECT_TRUE(checkBytesHold(d.packet, static_cast<size_t>(d.last)));
    return c;
}

TEST_F(FileEndpoints, StoreListDecodesBeforeSplitting)
{
    // The name ends at the first '/'. %2C is decoded before the items are split, so "a%2Cb,c"
    // gives three items.
    EndpointDriver d(endpointSetListSetting, "Recent/a%2Cb,c");
    d.start();
    Chunk c = parseChunk(d, "Recent");
    EXPECT_EQ(c.first, 1);
    EXPECT_EQ(c.last, 1);
    EXPECT_EQ(c.items, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(std::string(d.request.lists.listName), "Recent");
    // A single chunk carries both flags; its Ok ends the request with no page.
    EXPECT_EQ(d.deliver(ok()), 0);
    EXPECT_EQ(d.page(), "");
}

TEST_F(FileEndpoints, StoreEmptyListSendsOneEmptyChunk)
{
    // With no '/' or nothing after it, one chunk with no items is sent. A trailing comma adds no
    // item, so "a,,b," gives three items and "," gives one empty item. Only the first '/' ends the
    // name, so "x%20y/z" stays a single item.
    struct Case {
        const char* parameters;
        const char* name;
        std::vector<std::string> items;
    } cases[] = {
        {"Recent/", "Recent", {}},
        {"Recent", "Recent", {}},
        {"", "", {}},
        {"L/a,,b,", "L", {"a", "", "b"}},
        {"L/,", "L", {""}},
        {"L/x%20y/z", "L", {"x y/z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(endpointSetListSetting, c.parameters);
        d.start();
        Chunk chunk = parseChunk(d, c.name);
        EXPECT_EQ(chunk.first, 1);
        EXPECT_EQ(chunk.last, 1);
        EXPECT_EQ(chunk.items, c.items);
        EXPECT_EQ(d.deliver(ok()), 0);
    }
}

TEST_F(FileEndpoints, StoreListInChunksThatFitTheRoom)
{
    // 30 items of 13 characters: three chunks, each as full as the room allows.
    std::vector<std::string> items;
    std::string text = "Markers/";
    for (int i = 0; i < 30; ++i) {
        char item[16];
        // Each item is 13 characters, "01:00:00:00.x" style, so it takes 14 bytes with its
        // terminator. That is the 14 added in the fullness check below.
        snprintf(item, sizeof item, "01:00:%02d:%02d.x", i / 25, i % 25);
        items.emplace_back(item);
        text += (i ? "," : "") + items.back();
    }
    EndpointDriver d(endpointSetListSetting, text);
    d.start();
    std::vector<Chunk> chunks;
    // The guard ends the loop after 10 chunks so that a handler that keeps sending cannot hang the
    // test. d.last of 0 means nothing further was sent.
    for (int guard = 0; guard < 10 && d.last > 0; ++guard) {
        chunks.push_back(parseChunk(d, "Markers"));
        d.deliver(ok());
    }
    ASSERT_EQ(d.last, 0);
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<std::string> joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].first, i == 0 ? 1 : 0);
        EXPECT_EQ(chunks[i].last, i == 2 ? 1 : 0);
        EXPECT_LE(chunks[i].lengthByte, 255);
        // A chunk that is not the last is full: one more item would pass 255.
        if (i < 2) {
            EXPECT_GT(chunks[i].lengthByte + 14, 255);
        }
        joined.insert(joined.end(), chunks[i].items.begin(), chunks[i].items.end());
    }
    EXPECT_EQ(joined, items);
}

TEST_F(FileEndpoints, StoreListWithAnItemNoChunkHoldsIsRefusedWhole)
{
    // A 200-byte item fits no chunk, so the whole list is refused, even the short "a" before it,
    // and nothing is sent.
    EndpointDriver d(endpointSetListSetting, "L/a," + std::string(200, 'i'));
    EXPECT_EQ(d.start(), 0);
    EXPECT_EQ(d.page(), "");
    // The longest item an empty chunk holds is sent.
    for (size_t length = 150; length < 200; ++length) {
        EndpointDriver probe(endpointSetListSetting, "L/" + std::string(length, 'i'));
        if (probe.start() == 0) {
            EXPECT_GT(length, 150u);
            EndpointDriver fits(endpointSetListSetting, "L/" + std::string(length - 1, 'i'));
            fits.start();
            Chunk c = parseChunk(fits, "L");
            EXPECT_EQ(c.lengthByte, 255);
            EXPECT_EQ(c.last, 1);
            return;
        }
    }
    FAIL() << "no item length was refused";
}

// Items at the edge of a chunk's room: the length byte may reach 255 and no
// more. For the list "L" a chunk's length byte is head + 5 + used, where head
// is the call with its name field and used counts the item bytes, each with
// its terminator, plus the count byte; so one item of 248 - head characters
// fills an empty chunk exactly.
TEST_F(FileEndpoints, StoreListItemsAtTheEdgeOfTheRoom)
{
    // From parseChunk, the length byte is head + 5 + used. One item of k characters has used = k +
    // 2 (its terminator and the count byte), so k = 248 - head fills a chunk. Two items of a and b
    // characters have used = a + b + 3, so they fill one when a + b = 247 - head, which is fills -
    // 1.
    const size_t head = call("RemoteApi", "setListOfNvList(QString,bool,bool,QStringList)").size() + str("L").size();
    const size_t fills = 248 - head;   // one item alone fills a chunk
    const size_t pair = fills - 1;     // two items together fill a chunk
    struct Case {
        const char* what;
        std::vector<size_t> lengths;                 // the items, 'a', 'b', ... repeated
        std::vector<std::vector<size_t>> chunks;     // item indexes per chunk sent; none: refused whole
    } cases[] = {
        {"first chunk: the longest item", {fills}, {{0}}},
        {"first chunk: one byte more", {fills + 1}, {}},
        {"first chunk: two items filling it", {100, pair - 100}, {{0, 1}}},
        {"first chunk: two items one byte over", {100, pair - 99}, {{0}, {1}}},
        {"later chunk: the longest item", {fills, fills}, {{0}, {1}}},
        {"later chunk: one byte more", {fills, fills + 1}, {}},
        {"later chunk: two items filling it", {fills, 100, pair - 100}, {{0}, {1, 2}}},
        {"later chunk: two items one byte over", {fills, 100, pair - 99}, {{0}, {1}, {2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> items;
        std::string text = "L/";
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            items.emplace_back(c.lengths[i], static_cast<char>('a' + i));
            text += (i ? "," : "") + items.back();
        }
        EndpointDriver d(endpointSetListSetting, text);
        d.start();
        // An empty chunk list in a case means the list is refused before anything is sent.
        if (c.chunks.empty()) {
            EXPECT_EQ(d.last, 0) << "refused before anything is sent";
            EXPECT_EQ(d.page(), "");
            continue;
        }
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            if (d.last <= 0) {
                ADD_FAILURE() << "chunk " << i << " was not sent";
                break;
            }
            Chunk chunk = parseChunk(d, "L");
            std::vector<std::string> expected;
            for (size_t index : c.chunks[i])
                expected.push_back(items[index]);
            EXPECT_EQ(chunk.items, expected) << "chunk " << i;
            EXPECT_EQ(chunk.first, i == 0 ? 1 : 0);
            // Only the final chunk carries the last flag, and only the first carries the first
            // flag.
            EXPECT_EQ(chunk.last, i + 1 == c.chunks.size() ? 1 : 0);
            d.deliver(ok());
        }
        EXPECT_EQ(d.last, 0) << "nothing after the last chunk";
    }
}

TEST_F(FileEndpoints, StoreListSendsTheWholeName)
{
    std::string name40(40, 'n');
    EndpointDriver d(endpointSetListSetting, name40 + "/a");
    d.start();
    // Unlike the 32-byte stored name, the call carries the 40-byte name whole.
    Chunk c = parseChunk(d, name40);
    EXPECT_EQ(c.items, std::vector<std::string>{"a"});
}

TEST_F(FileEndpoints, StoreListStopsWhenTheHostRefusesAChunk)
{
    // Forty items of 21 bytes each need more than one chunk, so the first chunk sent is not the
    // last.
    std::string text = "L/";
    for (int i = 0; i < 40; ++i)
        text += (i ? "," : "") + std::string(20, static_cast<char>('a' + i % 26));
    EndpointDriver d(endpointSetListSetting, text);
    d.start();
    ASSERT_EQ(parseChunk(d, "L").last, 0);
    // A reply other than Ok to a chunk that is not the last ends the request (0) without sending
    // more.
    EXPECT_EQ(d.deliver(reply(3)), 0);
}

TEST_F(FileEndpoints, FileCopySplitsBeforeDecoding)
{
    // The parameters are split at commas before decoding, so "%2C" stays inside the name. Only the
    // first two fields are used. The number here is decimal ("010" is 10). Values past 32 bits
    // keep their low 32 bits: 4294967297 is 2^32 + 1, giving 1, and 3000000000 becomes 3000000000
    // - 4294967296 = -1294967296.
    struct Case {
        const char* parameters;
        const char* name;
        int32_t number;
    } cases[] = {
        {"clip%2C1.wav,3", "clip,1.wav", 3},
        {"a.wav", "a.wav", 0},
        {"a.wav,x", "a.wav", 0},
        {"a.wav,010", "a.wav", 10},
        {"a.wav,-4,5", "a.wav", -4},
        {"Day%201%2Fb.wav,2", "Day 1/b.wav", 2},
        {"a,4294967297", "a", 1}, // the low 32 bits, whatever the width of long
        {"a,3000000000", "a", static_cast<int32_t>(3000000000u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(endpointFileCopy, c.parameters);
        d.start();
        expectSent(d, call("RemoteApi", "copyFile(QString,int)", {str(c.name), i32(c.number)}));
        // The host's reply ends the copy with no page.
        EXPECT_EQ(d.deliver(reply(7)), 0);
        EXPECT_EQ(d.page(), "");
    }
}

} // namespace
