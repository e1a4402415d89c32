// Drives one endpoint handler through a request the way the front end does:
// step 0 with the parameter text, then one call per host packet, the same
// parameter buffer throughout so cuts made at one step are seen at the next.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "web/endpoint.h"
#include "web/page.h"

constexpr size_t kPacketArea = 456;

struct EndpointDriver {
    EndpointHandler handler;
    std::vector<char> parameters;
    uint8_t packet[kPacketArea] = {};
    int32_t step = 0;
    int32_t last = 0;

    EndpointDriver(EndpointHandler h, const std::string& text) : handler(h), parameters(text.begin(), text.end())
    {
        parameters.push_back(0);
    }

    int32_t start()
    {
        pageClear();
        step = 0;
        last = handler(step++, packet, parameters.data());
        return last;
    }

    int32_t deliver(const Bytes& frame)
    {
        memset(packet, 0, sizeof packet);
        memcpy(packet, frame.data(), frame.size());
        last = handler(step++, packet, parameters.data());
        return last;
    }

    // What the last step built, check bytes included.
    Bytes sent() const { return last > 0 ? bytesOf(packet, static_cast<size_t>(last)) : Bytes{}; }

    std::string page() const { return std::string(pageText(), pageLength()); }
};

// The last step built exactly this request (given without its check bytes)
// and its check bytes hold.
inline void expectSent(const EndpointDriver& d, const Bytes& expected)
{
    ASSERT_EQ(d.last, static_cast<int32_t>(expected.size() + 2)) << "nothing or the wrong size was built";
    Bytes got = bytesOf(d.packet, expected.size());
    EXPECT_EQ(hex(got), hex(expected));
    EXPECT_TRUE(checkBytesHold(d.packet, static_cast<size_t>(d.last)));
}

// A page fixture for the endpoint tests: the page block exists and is empty.
class EndpointTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pageAllocate(0)); }
    void TearDown() override { pageRelease(); }
};
