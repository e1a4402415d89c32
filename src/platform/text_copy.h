// Texts the daemon keeps in fixed fields: names, addresses and settings from
// the host, from peers and from the system, each cut to its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies text into a field of size bytes (size >= 1): up to its terminator,
// at most length bytes of it and at most size - 1, and terminates the copy.
// Reads no byte beyond those; a null text copies as "".
inline void textCopy(char* field, size_t size, const char* text, size_t length = SIZE_MAX)
{
    size_t n = text == nullptr ? 0 : strnlen(text, length < size - 1 ? length : size - 1);
    if (n > 0)
        memcpy(field, text, n);
    field[n] = 0;
}
