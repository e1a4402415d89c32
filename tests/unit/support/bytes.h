// Byte strings as the tests hold and print them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const uint8_t* data, size_t n) { return Bytes(data, data + n); }

// Each byte becomes two uppercase hex digits, high nibble first, with single spaces between:
// {0x0A, 0xFF} gives "0A FF", and no bytes give "".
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
