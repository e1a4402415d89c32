/*
 * Tests endpointLog, which answers at once from the process log ring. Its page is {"Lines":[...]},
 * followed by "More" when lines were left out. Each line is an object with Line, Time, Level and
 * Text, plus Cut when its text was shortened. With no parameters, the page shows the newest lines
 * that fit, oldest first. With after=N it shows lines from N + 1 onward; if N has fallen out of
 * the ring it starts at the oldest line held, and a future N is answered as for a new client. The
 * fixture resets and opens the log around each test, emit writes numbered lines, and get parses
 * the page back into Shown.
 */
#include "web/log_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_channel.h"
#include "support/endpoint_driver.h"
#include "support/json_value.h"
#include "web/page.h"

namespace {

// One page as read back: each line's number, its text and whether it had Cut, plus whether the
// page ended with "More".
struct Shown {
    std::vector<uint64_t> numbers;
    std::vector<std::string> texts;
    std::vector<bool> cut;
    bool more = false;
};

class LogEndpoint : public EndpointTest {
protected:
    void SetUp() override
    {
        // Resetting makes line numbers start at 1 in each test.
        logReset();
        logOpen(0, 'F');
    }
    void TearDown() override { logReset(); }

    // Lines "line 1" ... of the given length, each its own log line.
    static void emit(int count, size_t length = 20)
    {
        for (int i = 0; i < count; ++i) {
            // Each text begins with the number its line will get (newest + 1), so texts and
            // numbers can be matched; it is padded or cut to `length`.
            std::string text = "line " + std::to_string(logRingNewest(logRing()) + 1) + " ";
            text.resize(length, '.');
            // Every fifth line is logged at level 'r' and the rest at 'i'. The trailing newline
            // does not appear in the shown text.
            logLine(i % 5 == 4 ? 'r' : 'i', "%s\n", text.c_str());
        }
    }

    // The page for the parameter text, checked to be whole JSON within the
    // page limit, read back.
    static Shown get(const std::string& parameters)
    {
        EndpointDriver d(endpointLog, parameters);
        EXPECT_EQ(d.start(), 0) << "the log is answered at once, without the host";
        std::string body = d.page();
        // (The driver's page has no header block in front.)
        EXPECT_LT(body.size(), kPageContentLimit) << parameters;
        json::Value v;
        Shown s;
        if (!json::parse(body, v)) {
            ADD_FAILURE() << parameters << ": not JSON: " << body;
            return s;
        }
        EXPECT_EQ(v.names[0], "Lines");
        s.more = v.names.size() == 2 && v.names[1] == "More";
        for (const json::Value& line : v.items[0].items) {
            // A fifth name means the line carries Cut.
            bool cut = line.names.size() == 5;
            std::vector<std::string> names{"Line", "Time", "Level", "Text"};
            if (cut)
                names.push_back("Cut");
            EXPECT_EQ(line.names, names);
            s.numbers.push_back(std::stoull(line.items[0].text));
            s.texts.push_back(line.items[3].text);
            s.cut.push_back(cut);
        }
        return s;
    }
};

TEST_F(LogEndpoint, NewestLinesThatFitOldestFirst)
{
    emit(3);
    Shown s = get("");
    EXPECT_EQ(s.numbers, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(s.texts[0], "line 1 .............");
    EXPECT_FALSE(s.more);

    // More than a page holds, and more than the ring: the newest that fit.
    emit(100, 60);
    s = get("");
    ASSERT_FALSE(s.numbers.empty());
    EXPECT_EQ(s.numbers.back(), 103u);
    // A hundred 60-byte lines do not all fit one page, so the first line shown is newer than the
    // oldest the ring can hold.
    EXPECT_GT(s.numbers.front(), 103u - kLogRingLines + 1) << "a page holds fewer than the ring";
    for (size_t i = 1; i < s.numbers.size(); ++i)
        EXPECT_EQ(s.numbers[i], s.numbers[i - 1] + 1);
}

TEST_F(LogEndpoint, LinesAfterANumber)
{
    emit(40, 60);
    uint64_t newest = logRingNewest(logRing());
    struct Case {
        const char* what;
        std::string parameters;
        uint64_t first; // 0: no lines
    } cases[] = {
        {"up to date", "after=" + std::to_string(newest), 0},
        {"one behind", "after=" + std::to_string(newest - 1), newest},
        {"from the start", "after=0", 1},
        {"no digits read as 0", "after=", 1},
        {"from the future: as a new client", "after=" + std::to_string(newest + 5), 0 /* checked below */},
    };
    for (const Case& c : cases) {
        Shown s = get(c.parameters);
        // A number past the newest is answered like a request with no parameters: it ends at the
        // newest line and has no More.
        if (c.parameters == "after=" + std::to_string(newest + 5)) {
            ASSERT_FALSE(s.numbers.empty());
            EXPECT_EQ(s.numbers.back(), newest) << c.what;
            EXPECT_FALSE(s.more) << c.what;
            continue;
        }
        if (c.first == 0) {
            EXPECT_TRUE(s.numbers.empty()) << c.what;
        } else {
            ASSERT_FALSE(s.numbers.empty()) << c.what;
            EXPECT_EQ(s.numbers.front(), c.first) << c.what;
        }
    }
}

TEST_F(LogEndpoint, AFollowerGetsEveryLineOnceAcrossPagesAndTheWrap)
{
    emit(30, 90);
    uint64_t after = 0;
    std::vector<uint64_t> seen;
    // A follower passes the last number it got as the next after and asks again while More is set.
    // Twenty 90-byte lines are added between rounds, so the 70 lines must each arrive exactly
    // once, in order, across pages and the ring's wrap.
    for (int round = 0; round < 3; ++round) {
        for (int pages = 0;; ++pages) {
            ASSERT_LT(pages, 20);
            Shown s = get("after=" + std::to_string(after));
            seen.insert(seen.end(), s.numbers.begin(), s.numbers.end());
            if (!s.numbers.empty())
                after = s.numbers.back();
            if (!s.more)
                break;
            EXPECT_FALSE(s.numbers.empty()) << "More with nothing shown";
        }
        emit(20, 90);
    }
    std::vector<uint64_t> expected;
    for (uint64_t n = 1; n <= 70; ++n)
        expected.push_back(n);
    EXPECT_EQ(seen, expected);

    // A follower that fell behind the ring goes on from the oldest line held.
    emit(100, 20);
    Shown s = get("after=" + std::to_string(after));
    ASSERT_FALSE(s.numbers.empty());
    EXPECT_EQ(s.numbers.front(), logRingOldest(logRing()));
}

TEST_F(LogEndpoint, ALineLongerThanThePageIsShownCutAndThePageStaysJson)
{
    // 190 control characters: 1140 bytes once escaped.
    logLine('r', "%s\n", std::string(190, '\x01').c_str());
    emit(1);
    Shown s = get("after=0");
    ASSERT_EQ(s.numbers, std::vector<uint64_t>{1});
    EXPECT_TRUE(s.cut[0]);
    EXPECT_GT(s.texts[0].size(), 100u);
    EXPECT_EQ(s.texts[0], std::string(s.texts[0].size(), '\x01'));
    EXPECT_TRUE(s.more);
    s = get("after=1");
    EXPECT_EQ(s.numbers, std::vector<uint64_t>{2});
    // The plain form shows the newest line only when the long one does not fit beside it.
    s = get("");
    EXPECT_EQ(s.numbers, std::vector<uint64_t>{2});
}

TEST_F(LogEndpoint, LevelsAndTextsAreShownAsTheyWereLogged)
{
    logLine('i', "Param /brambleworks/update?x=\"1\"\n");
    logLine('r', "Serial read timed out!\n");
    EndpointDriver d(endpointLog, "after=0");
    d.start();
    json::Value v;
    ASSERT_TRUE(json::parse(d.page(), v)) << d.page();
    ASSERT_EQ(v.items[0].items.size(), 2u);
    EXPECT_EQ(v.items[0].items[0].items[2].text, "i");
    EXPECT_EQ(v.items[0].items[0].items[3].text, "Param /brambleworks/update?x=\"1\"");
    EXPECT_EQ(v.items[0].items[1].items[2].text, "r");
    // Time comes back as a decimal number in text form.
    EXPECT_GT(std::stoll(v.items[0].items[1].items[1].text), 1600000000000);
}

} // namespace
