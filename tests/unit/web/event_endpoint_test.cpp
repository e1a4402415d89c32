/*
 * Tests the update endpoint: each poll sends getEvents(), and the host's list of key/value strings
 * becomes either one JSON object (plain form) or, with since=N, a page of the unit's own numbered
 * events after N. SetUp restarts the event ring so that the first event stored gets number
 * kBase+1. Polls of either form add the host's events to the ring, which is why cursor pages also
 * see events that were delivered to a plain poll. poll runs one endpoint exchange to its end and
 * returns the page. EventsSince adds the cursor query and the expected page shape.
 */
#include "web/event_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/endpoint_driver.h"
#include "support/json_value.h"
#include "support/codec.h"
#include "web/page.h"

namespace {

using namespace codec;

constexpr uint64_t kBase = 1722950000000;

class EventEndpoint : public EndpointTest {
protected:
    // A fresh ring for each test keeps event numbers predictable and stops events carrying over
    // from earlier tests.
    void SetUp() override { updateStartRing(kBase); }

    // One whole exchange: the getEvents() call is checked, the answer delivered, and the endpoint
    // must end at once.
    std::string poll(const Bytes& answer, const std::string& parameters = "")
    {
        EndpointDriver d(endpointUpdate, parameters);
        d.start();
        expectSent(d, call("RemoteApi", "getEvents()"));
        EXPECT_EQ(d.deliver(answer), 0);
        return d.page();
    }
};

TEST_F(EventEndpoint, EventListsBecomeOneObject)
{
    // Keys are read by their leading number, with 0x allowed, so "0x2" and "03" give Transport and
    // Setting. Key 0 and keys with no leading digit ("abc", "", "-2", " 2") are dropped, and
    // numbers without a name keep their own text ("0x10", "15abc", "99"). Keys 1, 4, 7, 8 and 11
    // show an empty value.
    struct Case {
        std::vector<std::string> events;
        const char* body;
    } cases[] = {
        {{}, "{}"},
        {{"1", "x"}, R"({"MaxEventsExceeded":""})"},
        {{"2", "V", "0", "y", "5", "f"}, R"({"Transport":"V","FileName":"f"})"},
        {{"2", "V", "0", "y"}, R"({"Transport":"V"})"},
        {{"0", "y", "2", "V"}, R"({"Transport":"V"})"},
        {{"99", "v"}, R"({"99":"v"})"},
        {{"abc", "v"}, "{}"},
        {{"", "v", "3", "Gain"}, R"({"Setting":"Gain"})"},
        {{"0x10", "a", "15abc", "b", "017", "c"}, R"({"0x10":"a","15abc":"b","017":"c"})"},
        {{"0x2", "p", "03", "q"}, R"({"Transport":"p","Setting":"q"})"},
        {{"-2", "v", " 2", "w"}, "{}"},
        {{"4", "a", "7", "b", "8", "c", "11", "d"},
         R"({"AllSetting":"","DevTable":"","TimeCode":"","MessageBoxClosed":""})"},
        {{"6", "m", "9", "n", "10", "t", "12", "g", "13", "d", "14", "v"},
         R"({"TextMsg":"m","DeviceName":"n","DisplayedTimeCode":"t","InputGainChanged":"g","InputDelayChanged":"d","VideoTimingChanged":"v"})"},
        // Values and unknown keys go into JSON strings escaped.
        {{"6", "say \"hi\"\\", "99\"", "x"}, R"({"TextMsg":"say \"hi\"\\","99\"":"x"})"},
        // An odd count: the last key reads an empty value.
        {{"2", "V", "5"}, R"({"Transport":"V","FileName":""})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(poll(ok({list(c.events)})), c.body) << hex(list(c.events));
}

TEST_F(EventEndpoint, CountByteBeyondTheStringsStopsAtTheEndOfTheField)
{
    // Count 4 but only two strings inside the field: nothing is read past it.
    Bytes field{14, 5, 4, '2', 0, 'V', 0};
    EXPECT_EQ(poll(ok({field})), R"({"Transport":"V"})");
}

TEST_F(EventEndpoint, FailedOrMalformedAnswerGivesAnEmptyBody)
{
    // A failed reply, a non-list field or no field at all gives an empty body, unlike an empty
    // list, which gives "{}".
    EXPECT_EQ(poll(reply(7)), "");
    EXPECT_EQ(poll(ok({str("2")})), "");
    EXPECT_EQ(poll(ok()), "");
}


// The cursor form: a poll takes what the host has, as the plain form does,
// and answers with the unit's events after the number the client gives.
class EventsSince : public EventEndpoint {
protected:
    static Bytes events(const std::vector<std::string>& strings) { return ok({list(strings)}); }

    // The default answer is an empty list, so the poll adds nothing to the ring.
    std::string since(uint64_t n, const Bytes& answer = ok({list({})}))
    {
        return poll(answer, "since=" + std::to_string(n));
    }

    // Builds the expected cursor body: the Events array, then Next, then More only when it is
    // true.
    static std::string page(const std::string& events, uint64_t next, bool more = false)
    {
        return R"({"Events":[)" + events + R"(],"Next":)" + std::to_string(next) + (more ? R"(,"More":true})" : "}");
    }
};

TEST_F(EventsSince, ClientsEachSeeEveryEventInOrder)
{
    // A plain poll takes the first two from the host and shows them as it
    // always has; the ring keeps them for the cursor clients.
    EXPECT_EQ(poll(events({"2", "Play", "0", "x", "5", "Take004.wav"})), R"({"Transport":"Play","FileName":"Take004.wav"})");
    // Numbers run from kBase+1: Play, Take004.wav, PreRoll, then 99 at kBase+4. The pair with key
    // 0 is stored nowhere, and each event becomes its own object.
    EXPECT_EQ(since(kBase, events({"3", "PreRoll", "99", "v"})),
              page(R"({"Transport":"Play"},{"FileName":"Take004.wav"},{"Setting":"PreRoll"},{"99":"v"})", kBase + 4));
    // A second client, two events behind, gets those two and the new one.
    EXPECT_EQ(since(kBase + 2, events({"7", "ignored"})),
              page(R"({"Setting":"PreRoll"},{"99":"v"},{"DevTable":""})", kBase + 5));
    // With nothing after the cursor, Events is empty and Next stays where it was.
    EXPECT_EQ(since(kBase + 5), page("", kBase + 5));
}

TEST_F(EventsSince, WhatEachNumberGets)
{
    // 400 events of some 20 bytes each: more than the ring holds.
    for (int i = 0; i < 40; ++i) {
        std::vector<std::string> strings;
        for (int k = 0; k < 10; ++k) {
            strings.push_back("6");
            strings.push_back("message " + std::to_string(i * 10 + k) + " ......");
        }
        poll(events(strings));
    }
    uint64_t newest = kBase + 400;
    uint64_t oldest = eventRingOldest(updateRing());
    ASSERT_GT(oldest, kBase + 1);
    std::string lost = page(R"({"MaxEventsExceeded":""})", newest);
    // since=N asks for events after N. N = newest gives nothing, and 0 or no digits start the
    // client at the newest. N = oldest-1 gives a full page from the oldest event. An N whose next
    // event is gone, that is ahead of newest or that is too large to read gets the lost marker
    // with Next at newest.
    struct Case {
        const char* what;
        std::string parameters;
        std::string body;
    } cases[] = {
        {"up to date", "since=" + std::to_string(newest), page("", newest)},
        {"one behind", "since=" + std::to_string(newest - 1), page(R"({"TextMsg":"message 399 ......"})", newest)},
        {"no number yet: where to begin", "since=0", page("", newest)},
        {"no digits read as 0", "since=", page("", newest)},
        {"reading stops at the first non-digit", "since=" + std::to_string(newest - 1) + "&t=9",
         page(R"({"TextMsg":"message 399 ......"})", newest)},
        {"behind what the ring holds", "since=" + std::to_string(oldest - 2), lost},
        {"the oldest still held", "since=" + std::to_string(oldest - 1), ""},
        {"from an earlier run", "since=12", lost},
        {"from the future", "since=" + std::to_string(newest + 1), lost},
        {"past the largest number", "since=99999999999999999999999", lost},
        {"not the cursor form", "sincex=5", "{}"},
        {"not the cursor form either", "t=1", "{}"},
    };
    for (const Case& c : cases) {
        // events({}) adds nothing, so every case sees the same ring.
        std::string got = poll(events({}), c.parameters);
        if (c.body.empty()) {
            // A full page: it starts at the oldest event held.
            json::Value v;
            ASSERT_TRUE(json::parse(got, v)) << c.what << ": " << got;
            // Event kBase+k holds message k-1, so with oldest at kBase+150 the page would start at
            // message 149.
            EXPECT_EQ(v.items[0].items[0].items[0].text, "message " + std::to_string(oldest - kBase - 1) + " ......")
                << c.what;
        } else {
            EXPECT_EQ(got, c.body) << c.what;
        }
    }
}

TEST_F(EventsSince, APageAtTheLimitEndsWithWholeEventsAndSaysWhereToGoOn)
{
    // Sixty events of 40-byte values (five to a host answer): about three pages.
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i) {
        std::vector<std::string> strings;
        for (int k = 0; k < 5; ++k) {
            // Each value is padded with '-' to 40 characters; its quotes are escaped in JSON, so
            // each event takes more than 40 bytes of the page.
            std::string value = "take " + std::to_string(i * 5 + k) + " \"quoted\" ";
            value.resize(40, '-');
            strings.push_back("5");
            strings.push_back(value);
            sent.push_back(value);
        }
        poll(events(strings));
    }
    std::vector<std::string> got;
    uint64_t after = kBase;
    int pages = 0;
    // Pages are followed from each Next until one no longer says More; the 10-page bound stops a
    // cursor that never advances.
    for (bool more = true; more; ++pages) {
        ASSERT_LT(pages, 10);
        std::string body = since(after);
        // The body plus that header line must stay under kPageContentLimit.
        ASSERT_LT(body.size() + strlen("Access-Control-Allow-Origin: *\r\n\r\n"), kPageContentLimit);
        json::Value v;
        ASSERT_TRUE(json::parse(body, v)) << body;
        more = v.names.size() == 3;
        std::vector<std::string> names{"Events", "Next"};
        if (more)
            names.push_back("More");
        ASSERT_EQ(v.names, names);
        for (const json::Value& item : v.items[0].items) {
            ASSERT_EQ(item.names, std::vector<std::string>{"FileName"});
            got.push_back(item.items[0].text);
        }
        uint64_t next = std::stoull(v.items[1].text);
        EXPECT_EQ(next, after + v.items[0].items.size()) << "Next is the number of the last event shown";
        if (more) {
            // A page says More only when it is nearly full, that is, over 800 bytes.
            EXPECT_GT(body.size(), 800u) << "a page said More while it had room";
        }
        after = next;
    }
    EXPECT_GE(pages, 3);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(after, kBase + 60);
}

TEST_F(EventsSince, AnEventNoPageCanHoldIsToldAsLostAndPassed)
{
    // 200 control characters show as \u00XX: 1200 bytes of JSON.
    poll(events({"2", "Play", "6", std::string(200, '\x01'), "2", "Stop"}));
    // Event kBase+2 fits no page, so it is shown as lost. Next still moves past it, and More tells
    // the client to poll again for Stop at kBase+3.
    EXPECT_EQ(since(kBase + 1), page(R"({"MaxEventsExceeded":""})", kBase + 2, true));
    EXPECT_EQ(since(kBase + 2), page(R"({"Transport":"Stop"})", kBase + 3));
}

TEST_F(EventsSince, AFailedAnswerGivesAnEmptyBodyAndKeepsTheRing)
{
    poll(events({"2", "Play"}));
    // A failed answer gives an empty body even in the cursor form, and the ring keeps its newest
    // event, so the next cursor poll still serves Play.
    EXPECT_EQ(since(kBase, reply(3)), "");
    EXPECT_EQ(eventRingNewest(updateRing()), kBase + 1);
    EXPECT_EQ(since(kBase), page(R"({"Transport":"Play"})", kBase + 1));
}

} // namespace
