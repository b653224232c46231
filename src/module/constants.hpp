#pragma once

// Makes the constant tuples and code objects of the module's functions.
// Returns 0, or -1 with an exception set.
int build_constants();
