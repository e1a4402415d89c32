/*
 * Tests the take-list endpoint, which needs a handle from the host before it can ask for any
 * entry. The first request calls takeListHandle with "/HDD" and keeps the answered handle in the
 * shared takeListState. It then calls takeListEntry with that handle, and later requests skip the
 * handle call. The parameter chooses an access keyword and, after '=', an optional text. The
 * answer's string list becomes one comma-joined JSON value. A refused or failed entry answer
 * clears the cached handle, so the next request asks for one again.
 */
#include "web/takelist_endpoints.h"

#include <gtest/gtest.h>

#include "support/endpoint_driver.h"
#include "support/codec.h"

namespace {

using namespace codec;

class TakeListEndpoints : public EndpointTest {
protected:
    void SetUp() override
    {
        EndpointTest::SetUp();
        // The handle cache outlives each request, so it is cleared here to keep one test's handle
        // out of the next.
        takeListState() = TakeListState{};
    }
};

Bytes entry(int32_t handle, int32_t access)
{
    return call("RemoteApi", "takeListEntry(int,TakeAccess)", {i32(handle), i32(access)});
}

Bytes entryWithText(int32_t handle, int32_t access, const std::string& text)
{
    return call("RemoteApi", "takeListEntry(int,TakeAccess,QString)", {i32(handle), i32(access), str(text)});
}

TEST_F(TakeListEndpoints, HandleIsAskedForOnceThenKept)
{
    EndpointDriver first(endpointGetTakeList, "first");
    first.start();
    expectSent(first, call("RemoteApi", "takeListHandle(QString)", {str("/HDD")}));
    // The page stays empty while the request is still waiting for the handle.
    EXPECT_EQ(first.page(), "");
    first.deliver(ok({i32(0x101)}));
    expectSent(first, entry(0x101, 1));
    EXPECT_EQ(first.deliver(ok({list({"Day 1", "Folder", "2"})})), 0);
    EXPECT_EQ(first.page(), R"({"TakeList":"Day 1,Folder,2"})");

    EndpointDriver second(endpointGetTakeList, "next");
    second.start();
    expectSent(second, entry(0x101, 2));
    EXPECT_EQ(second.deliver(ok({list({"X", "Y", "Z"})})), 0);
    EXPECT_EQ(second.page(), R"({"TakeList":"X,Y,Z"})");
}

TEST_F(TakeListEndpoints, AccessKeywords)
{
    takeListState().takeListHandleCache = 7;
    struct Case {
        const char* parameters;
        Bytes expected;
    } cases[] = {
        {"current", entry(7, 0)},
        {"first", entry(7, 1)},
        {"next", entry(7, 2)},
        {"nextsibling", entry(7, 3)},
        {"child", entry(7, 4)},
        {"", entry(7, 1)},
        {"nextX", entry(7, 2)},
        {"nextsibling=a", entryWithText(7, 3, "a")},
        {"child=7", entryWithText(7, 4, "7")},
        {"first=abc", entryWithText(7, 1, "abc")},
        {"current=Take%20001", entryWithText(7, 0, "Take%20001")},
        {"child=", entryWithText(7, 4, "")},
        {"last", entry(7, 0)},
        {"=x", entry(7, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(endpointGetTakeList, c.parameters);
        d.start();
        expectSent(d, c.expected);
    }
}

TEST_F(TakeListEndpoints, EntryPages)
{
    takeListState().takeListHandleCache = 7;
    struct Case {
        std::vector<std::string> strings;
        const char* body;
    } cases[] = {
        {{}, R"({"TakeList":""})"},
        {{"Take001.wav", "Take", "00:01:23:10", ""}, R"({"TakeList":"Take001.wav,Take,00:01:23:10,"})"},
        {{"say \"a\\b\""}, R"({"TakeList":"say \"a\\b\""})"},
    };
    for (const Case& c : cases) {
        EndpointDriver d(endpointGetTakeList, "first");
        d.start();
        EXPECT_EQ(d.deliver(ok({list(c.strings)})), 0);
        EXPECT_EQ(d.page(), c.body);
    }
}

TEST_F(TakeListEndpoints, FailedAnswersLeaveAnEmptyBody)
{
    EndpointDriver handle(endpointGetTakeList, "first");
    handle.start();
    // The failed handle answer ends the request without an entry call.
    EXPECT_EQ(handle.deliver(reply(7)), 0);
    EXPECT_EQ(handle.page(), "");
    EXPECT_EQ(takeListState().takeListHandleCache, 0) << "a failed answer caches nothing";

    takeListState().takeListHandleCache = 7;
    // A failed entry answer, a value that is not a list, and an answer with no value at all each
    // end with an empty page.
    for (const Bytes& answer : {reply(1), ok({str("x")}), ok()}) {
        EndpointDriver d(endpointGetTakeList, "next");
        d.start();
        EXPECT_EQ(d.deliver(answer), 0);
        EXPECT_EQ(d.page(), "") << hex(answer);
    }
}

// A host that restarts forgets the handles it gave: a handle it refuses, or
// an answer that carries none, is not kept, and the next request asks anew.
TEST_F(TakeListEndpoints, AHandleTheHostNoLongerTakesIsAskedForAgain)
{
    const Bytes askHandle = call("RemoteApi", "takeListHandle(QString)", {str("/HDD")});
    struct Case {
        const char* what;
        int32_t cached;     // before the request
        Bytes firstAnswer;  // to the request's first packet
        int32_t cachedAfter;
    } cases[] = {
        {"a handle answer of the wrong type", 0, ok({str("0x101")}), 0},
        {"an entry request refused", 0x101, reply(2), 0},
        {"an entry request failed", 0x101, reply(7), 0},
        {"an entry answered", 0x101, ok({list({"X"})}), 0x101},
    };
    // The second request shows whether the handle was kept: it either reuses the cached handle or
    // asks for a new one.
    for (const Case& c : cases) {
        takeListState().takeListHandleCache = c.cached;
        EndpointDriver d(endpointGetTakeList, "next");
        d.start();
        expectSent(d, c.cached == 0 ? askHandle : entry(c.cached, 2));
        EXPECT_EQ(d.deliver(c.firstAnswer), 0) << c.what;
        EXPECT_EQ(takeListState().takeListHandleCache, c.cachedAfter) << c.what;

        EndpointDriver next(endpointGetTakeList, "next");
        next.start();
        expectSent(next, c.cachedAfter == 0 ? askHandle : entry(c.cachedAfter, 2));
    }
}

TEST_F(TakeListEndpoints, TextTooLongForTheCallSendsNothing)
{
    takeListState().takeListHandleCache = 7;
    // 220 characters of text do not fit in the entry call, so start returns 0 and nothing is sent.
    EndpointDriver d(endpointGetTakeList, "first=" + std::string(220, 't'));
    EXPECT_EQ(d.start(), 0);
}

TEST_F(TakeListEndpoints, TakeListEntryAnswersAtOnce)
{
    // gettlentry finishes at once with an empty page and no packet.
    EndpointDriver d(endpointGetTlEntry, "first");
    EXPECT_EQ(d.start(), 0);
    EXPECT_EQ(d.page(), "");
}

} // namespace
