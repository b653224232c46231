#pragma once

// Makes the constant tuple of three None, the arguments of an __exit__ call
// after a with block that ended normally.
// Returns 0, or -1 with an exception set.
[[nodiscard]] int build_constants();
