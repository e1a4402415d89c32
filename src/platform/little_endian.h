// Numbers on every wire the daemon speaks (host packets, envelopes,
// heartbeats) are little-endian: the least significant byte first.
#pragma once

#include <cstdint>

// The number in the width bytes at bytes (0 to 8; a wider field reads its
// first 8).
inline uint64_t littleEndianRead(const uint8_t* bytes, uint32_t width)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < width && i < 8; ++i)
        value |= uint64_t{bytes[i]} << (8 * i);
    return value;
}

// The low width bytes of value (0 to 8).
inline void littleEndianWrite(uint8_t* bytes, uint64_t value, uint32_t width)
{
    for (uint32_t i = 0; i < width && i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}
