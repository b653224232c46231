// The functions that the host calls, one row each, in the order the module
// body binds them: X(record), where record is the EntryPoint defined in the
// function's own file.
#pragma once

#include "module/entry_point.hpp"

#define MOSSGROVE_ENTRY_POINTS(X)                                                                  \
    X(modules_entry_point)                                                                         \
    X(ribbon_entry_point)

#define MOSSGROVE_DECLARE_ENTRY_POINT(record) extern EntryPoint record;
MOSSGROVE_ENTRY_POINTS(MOSSGROVE_DECLARE_ENTRY_POINT)
#undef MOSSGROVE_DECLARE_ENTRY_POINT
