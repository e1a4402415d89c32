// Drives one endpoint handler through a request the way the front end does:
// step 0 with the parameter text, then one call per host packet, the same
// parameter buffer throughout so cuts made at one step are seen at the next.
// The driver owns the request record and its page.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/codec.h"
#include "web/endpoint.h"
#include "web/page.h"
#include "web/web_request.h"

constexpr size_t kPacketArea = 456;

struct EndpointDriver {
    EndpointHandler handler;
    std::vector<char> parameters;
    WebRequest request{};
    uint8_t packet[kPacketArea] = {};
    int32_t last = 0;

    EndpointDriver(EndpointHandler h, const std::string& text) : handler(h), parameters(text.begin(), text.end())
    {
        parameters.push_back(0);
        EXPECT_TRUE(pageAllocate(request.page, 0));
    }
    ~EndpointDriver() { pageRelease(request.page); }
    EndpointDriver(const EndpointDriver&) = delete;
    EndpointDriver& operator=(const EndpointDriver&) = delete;

    int32_t start()
    {
        pageClear(request.page);
        request.step = 0;
        return call();
    }

    int32_t deliver(const Bytes& frame)
    {
        memset(packet, 0, sizeof packet);
        memcpy(packet, frame.data(), frame.size());
        return call();
    }

    int32_t call()
    {
        request.parameters = parameters.data();
        last = handler(request, packet);
        request.step += 1;
        return last;
    }

    // What the last step built, check bytes included.
    Bytes sent() const { return last > 0 ? bytesOf(packet, static_cast<size_t>(last)) : Bytes{}; }

    std::string page() const { return std::string(pageText(request.page), pageLength(request.page)); }
};

// The last step built exactly this request (given without its check bytes)
// and its check bytes hold.
inline void expectSent(const EndpointDriver& d, const Bytes& expected)
{
    ASSERT_EQ(d.last, static_cast<int32_t>(expected.size() + 2)) << "nothing or the wrong size was built";
    Bytes got = bytesOf(d.packet, expected.size());
    EXPECT_EQ(hex(got), hex(expected));
    EXPECT_TRUE(codec::checkBytesHold(d.packet, static_cast<size_t>(d.last)));
}

class EndpointTest : public testing::Test {};
