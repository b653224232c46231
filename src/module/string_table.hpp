#pragma once

// Makes every string of the module once, interning the identifiers and
// computing each hash in advance. Returns 0, or -1 with an exception set.
[[nodiscard]] int build_string_table();
