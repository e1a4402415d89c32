#include "web/event_endpoint.h"

#include <gtest/gtest.h>

#include "support/endpoint_driver.h"
#include "support/wire.h"

namespace {

using namespace wire;

class EventEndpoint : public EndpointTest {
protected:
    std::string poll(const Bytes& answer)
    {
        EndpointDriver d(updateHandler, "");
        d.start();
        expectSent(d, call("RemoteApi", "getEvents()"));
        EXPECT_EQ(d.deliver(answer), 0);
        return d.page();
    }
};

TEST_F(EventEndpoint, EventListsBecomeOneObject)
{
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
    EXPECT_EQ(poll(reply(7)), "");
    EXPECT_EQ(poll(ok({str("2")})), "");
    EXPECT_EQ(poll(ok()), "");
}

} // namespace
