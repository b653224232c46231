// The functions that the host calls, in the order the module body binds
// them: pyproject.toml's [project.entry-points.pyxll], from which the build
// writes the list (CMakeLists.txt). The file of the function named by a key
// defines its record and `EntryPoint <key>_entry_point`.
#pragma once

#include "module/entry_point.hpp"

struct EntryPointList {
    EntryPoint* const* first;
    int count;
};

extern const EntryPointList entry_points;

// for (EntryPoint* entry_point : entry_points)
inline EntryPoint* const* begin(const EntryPointList& list)
{
    return list.first;
}

inline EntryPoint* const* end(const EntryPointList& list)
{
    return list.first + list.count;
}
