/*
 * Tests the event ring, a fixed block of bytes that holds name/value records numbered upward from
 * the base given to eventRingInit and drops the oldest records when a new one needs room. A reader
 * first calls eventRingSeek with the last number it has seen. That call fills an EventCursor and
 * reports Found, Behind (the next event was already pushed out) or Ahead (the number is past the
 * newest). After Found, eventRingNext walks forward through the cursor. The fixture puts one ring
 * on the heap and initializes it before each test, and pushNumbered writes values that carry their
 * own index so each read can be checked against the number the event got.
 */
#include "web/event_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Starting number for every ring here. A fresh ring reports it as the newest and kBase + 1 as the
// oldest, so the first event pushed gets kBase + 1.
constexpr uint64_t kBase = 1722950000000;

// One event as read back, with its texts copied into owned strings. The defaulted == and the <<
// below let EXPECT_EQ compare whole vectors of these and print them on failure.
struct Seen {
    uint64_t number;
    std::string name;
    std::string value;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << s.number << " " << s.name << "=" << s.value;
}

// Everything a reader asking after `after` gets, or nothing with the seek's
// outcome when it is not Found.
std::vector<Seen> readAfter(const EventRing& ring, uint64_t after, EventSeek* outcome = nullptr)
{
    EventCursor cursor{};
    EventSeek seek = eventRingSeek(ring, after, cursor);
    if (outcome)
        *outcome = seek;
    std::vector<Seen> out;
    // On Behind or Ahead the vector is empty, so a caller can only tell "nothing new" apart from
    // "cannot read here" through outcome.
    if (seek != EventSeek::Found)
        return out;
    EventView event{};
    while (eventRingNext(ring, cursor, event))
        out.push_back({event.number, event.name, event.value});
    return out;
}

class EventRingTest : public testing::Test {
protected:
    // RecordsWrapRoundTheEndWhole initializes this same ring again for each size it tries.
    std::unique_ptr<EventRing> ring = std::make_unique<EventRing>();
    void SetUp() override { eventRingInit(*ring, kBase); }

    // Event i: a name and a value that say which one it is, of `size` bytes.
    void pushNumbered(int from, int to, size_t size = 20)
    {
        for (int i = from; i < to; ++i) {
            std::string value = "v" + std::to_string(i);
            // resize pads with dots or cuts to exactly `size` bytes. Size 0 gives an empty value,
            // size 1 gives "v", and size 7 for i = 12 gives "v12....".
            value.resize(size, '.');
            eventRingPush(*ring, "Transport", value.c_str());
        }
    }
};

TEST_F(EventRingTest, EventsComeBackInOrderWithGrowingNumbers)
{
    // With nothing pushed, oldest is one past newest, so "after oldest - 1" already names the
    // newest and nothing is held.
    EXPECT_EQ(eventRingNewest(*ring), kBase);
    EXPECT_EQ(eventRingOldest(*ring), kBase + 1);
    eventRingPush(*ring, "Transport", "Play");
    eventRingPush(*ring, "AllSetting", "");
    // A digit-only name and a quote inside the value come back byte for byte; nothing is escaped
    // at this level.
    eventRingPush(*ring, "99", "x\"y");
    EXPECT_EQ(readAfter(*ring, kBase),
              (std::vector<Seen>{{kBase + 1, "Transport", "Play"}, {kBase + 2, "AllSetting", ""},
                                 {kBase + 3, "99", "x\"y"}}));
    EXPECT_EQ(readAfter(*ring, kBase + 2), (std::vector<Seen>{{kBase + 3, "99", "x\"y"}}));
    // Asking after the newest number is Found with no events, not Ahead.
    EXPECT_EQ(readAfter(*ring, kBase + 3), std::vector<Seen>{});
}

TEST_F(EventRingTest, WhereAReaderStands)
{
    // 1000 events of 31 bytes are about four times what the ring holds.
    pushNumbered(0, 1000);
    uint64_t newest = eventRingNewest(*ring);
    uint64_t oldest = eventRingOldest(*ring);
    ASSERT_EQ(newest, kBase + 1000);
    // The held numbers form one unbroken run ending at newest, because records leave only from the
    // old end.
    ASSERT_EQ(oldest, newest + 1 - ring->count);
    ASSERT_LT(ring->count, 1000u);
    // After the last push, the free room must be less than one 31-byte record; otherwise an older
    // record was dropped that would still have fitted.
    ASSERT_GE(ring->used + 31, kEventRingBytes) << "the ring pushed out more than it had to";
    // oldest - 1 is the earliest point still readable whole. At oldest - 2 the event oldest - 1 is
    // gone, so the seek says Behind rather than silently skipping it.
    struct Case {
        const char* what;
        uint64_t after;
        EventSeek outcome;
        size_t events;
    } cases[] = {
        {"from before the oldest held", oldest - 1, EventSeek::Found, ring->count},
        {"in the middle", newest - 5, EventSeek::Found, 5},
        {"up to date", newest, EventSeek::Found, 0},
        {"one event pushed out already", oldest - 2, EventSeek::Behind, 0},
        {"long ago", kBase, EventSeek::Behind, 0},
        {"a number from before this run", 3, EventSeek::Behind, 0},
        {"one from the future", newest + 1, EventSeek::Ahead, 0},
        {"far in the future", UINT64_MAX, EventSeek::Ahead, 0},
    };
    for (const Case& c : cases) {
        EventSeek outcome{};
        std::vector<Seen> got = readAfter(*ring, c.after, &outcome);
        EXPECT_EQ(outcome, c.outcome) << c.what;
        ASSERT_EQ(got.size(), c.events) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            // Events after c.after are numbered one by one, and event kBase + 1 + k carries
            // "v<k>". For example, number kBase + 996 must hold "v995" padded to 20 bytes.
            uint64_t number = c.after + 1 + i;
            std::string value = "v" + std::to_string(number - kBase - 1);
            value.resize(20, '.');
            EXPECT_EQ(got[i], (Seen{number, "Transport", value})) << c.what;
        }
    }
}

TEST_F(EventRingTest, RecordsWrapRoundTheEndWhole)
{
    // Sizes that do not divide the ring: every record boundary lands
    // somewhere else on each lap, and some records straddle the end.
    for (size_t size : {0u, 1u, 7u, 100u, 255u}) {
        // Initializing again resets numbering to kBase and empties the ring, so each size starts
        // from nothing.
        eventRingInit(*ring, kBase);
        pushNumbered(0, 300, size);
        // Seeking after oldest - 1 asks for every event still held.
        std::vector<Seen> got = readAfter(*ring, eventRingOldest(*ring) - 1);
        ASSERT_EQ(got.size(), ring->count) << size;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().number, kBase + 300) << size;
        for (const Seen& s : got) {
            std::string value = "v" + std::to_string(s.number - kBase - 1);
            value.resize(size, '.');
            EXPECT_EQ(s.value, value) << size;
        }
    }
}

TEST_F(EventRingTest, LongTextsAreCutBetweenCharacters)
{
    // 127 two-byte characters take 254 bytes; one more would pass 255.
    std::string value;
    for (int i = 0; i < 200; ++i)
        value += "\xc3\xa9";
    std::string name(300, 'n');
    // Both texts pass the 255-byte limit. The ASCII name is cut at exactly 255 bytes, while the
    // value is cut at 254 so that no two-byte character is split in half.
    eventRingPush(*ring, name.c_str(), value.c_str());
    std::vector<Seen> got = readAfter(*ring, kBase);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, std::string(255, 'n'));
    EXPECT_EQ(got[0].value, value.substr(0, 254));
}

} // namespace
