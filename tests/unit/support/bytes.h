// Small helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const uint8_t* data, size_t n) { return Bytes(data, data + n); }

// The receiver's test of a finished packet: the Fletcher sums over every byte,
// check bytes included, both end at 0.
inline bool checkBytesHold(const uint8_t* packet, size_t total)
{
    unsigned sum1 = 0, sum2 = 0;
    for (size_t i = 0; i < total; ++i) {
        sum1 = (sum1 + packet[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    return sum1 == 0 && sum2 == 0;
}

inline std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
