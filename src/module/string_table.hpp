#pragma once

#include <cstddef>

#include "module/owned_ref.hpp"

// Makes every string of the module once, interning the identifiers and
// computing each hash in advance. Returns 0, or -1 with an exception set.
[[nodiscard]] int build_string_table();

// A new str of the ASCII text of length characters, interned if asked, with
// its hash computed, so that every later look-up by it skips hashing. Null on
// failure.
[[nodiscard]] OwnedRef make_string(const char* text, Py_ssize_t length, bool interned);

// The texts the module makes into strings are ASCII, copied character for
// character. A null text (no docstring) has nothing to check.
constexpr bool is_ascii(const char* text)
{
    for (; text != nullptr && *text != '\0'; ++text) {
        if (static_cast<unsigned char>(*text) >= 128) {
            return false;
        }
    }
    return true;
}

constexpr std::size_t text_length(const char* text)
{
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}
