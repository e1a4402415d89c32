// Host and URL text on its way into a page, which must stay valid UTF-8
// whatever bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>

// The number of bytes (1 to 4) of the well-formed UTF-8 character that
// begins at text, or 0 when the byte there begins none (a stray continuation
// byte, an overlong form, a surrogate, a code point past U+10FFFF, or a
// sequence cut short). Reads no further than the text's terminator.
uint32_t utf8CharLength(const char* text);

// The longest start of text, of at most maxBytes bytes, that ends on a
// character boundary. A byte that begins no character counts as a character
// of its own.
size_t utf8Fit(const char* text, size_t maxBytes);

// Copies text into a field of size bytes (size >= 1), cut on a character
// boundary, and terminates it.
void utf8CopyCut(char* field, size_t size, const char* text);
