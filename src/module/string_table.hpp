#pragma once

#include "module/owned_ref.hpp"

// Makes every string of the module once, interning the identifiers and
// computing each hash in advance. Returns 0, or -1 with an exception set.
[[nodiscard]] int build_string_table();

// A new str of the ASCII text of length characters, interned if asked, with
// its hash computed, so that every later look-up by it skips hashing. Null on
// failure.
[[nodiscard]] OwnedRef make_string(const char* text, Py_ssize_t length, bool interned);
