/*
 * Drives the device-table and invoke endpoints through EndpointDriver, checking each request
 * packet the endpoint sends and the page it builds from the host's replies. The table walk asks
 * totalDevices() first, then deviceInfo(i) one row at a time; each request is checked before its
 * answer is delivered. Each row on the page keeps the row's strings at positions 0, 3 and 6 where
 * present. Invoke turns a slash-separated path into one call packet and shows the first field of
 * the answer. Each case builds a fresh driver, so no state crosses cases.
 */
#include "web/device_endpoints.h"

#include <gtest/gtest.h>

#include "support/endpoint_driver.h"
#include "support/json_value.h"
#include "support/codec.h"

namespace {

using namespace codec;

class DeviceEndpoints : public EndpointTest {};

// n strings made of the tag and the index: strings(3, "a") gives a0, a1, a2, so the page shows
// which positions were kept.
std::vector<std::string> strings(int n, const std::string& tag)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(tag + std::to_string(i));
    return out;
}

Bytes deviceInfo(int32_t index) { return call("NetworkManager", "deviceInfo(int)", {i32(index)}); }

TEST_F(DeviceEndpoints, DeviceTableWalk)
{
    // Each case holds the count answer, the row answers in asking order, and the page expected. A
    // count of 0, -5 or a field that is not an Int still walks one row. The '*' goes only on the
    // row of index 0, so when that row fails, no row has it.
    struct Case {
        Bytes count;
        std::vector<Bytes> rows;
        const char* body;
    } cases[] = {
        {ok({i32(2)}), {ok({list(strings(7, "a"))}), ok({list(strings(7, "b"))})},
         R"({"DevTable":[["*a0","a3","a6"],["b0","b3","b6"]]})"},
        {ok({i32(0)}), {ok({list(strings(3, "a"))})}, R"({"DevTable":[["*a0"]]})"},
        {ok({i32(-5)}), {ok({list(strings(5, "a"))})}, R"({"DevTable":[["*a0","a3"]]})"},
        {ok({str("2")}), {ok({list(strings(9, "a"))})}, R"({"DevTable":[["*a0","a3","a6"]]})"},
        {ok({i32(3)}), {ok({list(strings(1, "a"))}), ok({list({})}), ok({list(strings(4, "c"))})},
         R"({"DevTable":[["*a0"],[""],["c0","c3"]]})"},
        // Failed rows add nothing, also the first, and the JSON stays whole.
        {ok({i32(3)}), {reply(4), ok({list(strings(4, "b"))}), reply(7)}, R"({"DevTable":[["b0","b3"]]})"},
        {ok({i32(2)}), {reply(4), ok({str("x")})}, R"({"DevTable":[]})"},
        {ok({i32(1)}), {ok({list({"u\"1", "", "", "10.0.0.\\2"})})}, R"({"DevTable":[["*u\"1","10.0.0.\\2"]]})"},
    };
    for (const Case& c : cases) {
        EndpointDriver d(endpointDevtbl, "");
        d.start();
        expectSent(d, call("NetworkManager", "totalDevices()"));
        d.deliver(c.count);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            SCOPED_TRACE(c.body);
            expectSent(d, deviceInfo(static_cast<int32_t>(i)));
            d.deliver(c.rows[i]);
        }
        // d.last at 0 after the last row shows that the walk has ended and nothing more is
        // awaited.
        EXPECT_EQ(d.last, 0);
        EXPECT_EQ(d.page(), c.body);
    }
}

TEST_F(DeviceEndpoints, WalkEndsAfterTheDeviceTablesRowsWhateverTheCount)
{
    struct Case {
        int32_t count;
        int32_t rows;
    } cases[] = {{100000, 128}, {0x7FFFFFFF, 128}, {129, 128}, {128, 128}, {127, 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EndpointDriver d(endpointDevtbl, "");
        d.start();
        d.deliver(ok({i32(c.count)}));
        int32_t asked = 0;
        // The loop follows the endpoint for as long as d.last stays positive; asked < 1000 stops a
        // walk that never ends.
        while (d.last > 0 && asked < 1000) {
            expectSent(d, deviceInfo(asked));
            ++asked;
            // The endpoint's stdout during each row is captured and dropped.
            testing::internal::CaptureStdout();
            d.deliver(ok({list({"Unit " + std::to_string(asked), "", "", "10.0.0.9"})}));
            testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(asked, c.rows);
        EXPECT_EQ(d.last, 0);
        json::Value page;
        EXPECT_TRUE(json::parse(d.page(), page)) << d.page();
        // However many rows are walked, the page stays parsable JSON of at most 1007 bytes.
        EXPECT_LE(d.page().size(), 1007u);
    }
}

TEST_F(DeviceEndpoints, FailedCountEndsAtOnceWithAnEmptyBody)
{
    EndpointDriver d(endpointDevtbl, "");
    d.start();
    // A failed count ends the walk at once: deliver returns 0, no row is asked for and the page
    // stays empty.
    EXPECT_EQ(d.deliver(reply(5)), 0);
    EXPECT_EQ(d.page(), "");
}

TEST_F(DeviceEndpoints, InvokeBuildsTheCallFromThePath)
{
    // Parameters are object/signature/count, then type,value for each argument. The value is
    // URL-decoded ("a%20b" gives "a b"), a 0x count reads as hex, and each type 13 wraps what
    // follows as a nested field: 13,13,5,42 nests Int 42 twice.
    struct Case {
        const char* parameters;
        Bytes expected;
    } cases[] = {
        {"RemoteApi/displayedTimecode()/0", call("RemoteApi", "displayedTimecode()")},
        {"RemoteApi/x(int)/1/5,-3", call("RemoteApi", "x(int)", {i32(-3)})},
        {"Obj/v(QVariant)/1/13,13,5,42",
         call("Obj", "v(QVariant)", {Bytes{13, 8, 13, 6, 5, 4, 42, 0, 0, 0}})},
        {"Obj/f(QString,bool)/2/10,a%20b/11,1", call("Obj", "f(QString,bool)", {str("a b"), boolean(1)})},
        {"Obj/f()/0x2/0,/1,", call("Obj", "f()", {Bytes{0, 0}, Bytes{1, 0}})},
        {"Obj/f()", call("Obj", "f()")},
        {"Obj", call("Obj", "")},
        {"", call("", "")},
        // Items missing from the text read as empty, type 0.
        {"Obj/f(int)/2/5,1", call("Obj", "f(int)", {i32(1), Bytes{0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(endpointInvoke, c.parameters);
        d.start();
        expectSent(d, c.expected);
    }
}

TEST_F(DeviceEndpoints, InvokeRefusesWhatCannotBeConverted)
{
    // A count outside 0..255, type 18, or a type of 256 (decimal or hex) makes start return 0 with
    // an empty page.
    for (const char* parameters : {"Obj/f()/256", "Obj/f()/-1", "Obj/f(int)/1/18,1", "Obj/f(int)/1/256,1",
                                   "Obj/f(int)/1/0x100,1"}) {
        EndpointDriver d(endpointInvoke, parameters);
        d.packet[0] = 0x5A;
        EXPECT_EQ(d.start(), 0) << parameters;
        EXPECT_EQ(d.page(), "");
    }
    // A 240-character string argument is refused the same way.
    EndpointDriver tooLong(endpointInvoke, "Obj/f(QString)/1/10," + std::string(240, 's'));
    EXPECT_EQ(tooLong.start(), 0);
}

TEST_F(DeviceEndpoints, InvokeShowsTheFirstFieldOfTheAnswer)
{
    // The first field picks the key: String, Int shown as text, or ArrayStrings, and later fields
    // are ignored. No field gives "{}" and a failed reply gives an empty page.
    struct Case {
        Bytes answer;
        const char* body;
    } cases[] = {
        {ok({str("01:00:00:00"), i32(1)}), R"({"String":"01:00:00:00"})"},
        {ok({i32(-3)}), R"({"Int":"-3"})"},
        {ok({list({"a", "b"})}), R"({"ArrayStrings":["a","b"]})"},
        {ok(), "{}"},
        {reply(1), ""},
    };
    for (const Case& c : cases) {
        EndpointDriver d(endpointInvoke, "RemoteApi/displayedTimecode()/0");
        d.start();
        EXPECT_EQ(d.deliver(c.answer), 0);
        EXPECT_EQ(d.page(), c.body);
        EXPECT_EQ(d.deliver(c.answer), 0) << "a later packet ends it too";
    }
}

} // namespace
