// The functions that the host calls, in the order the module body binds
// them: pyproject.toml's [project.entry-points.pyxll], from which the build
// writes the list (CMakeLists.txt). The file of the function named by a key
// defines its record and `EntryPoint <key>_entry_point`.
#pragma once

#include "module/entry_point.hpp"

struct EntryPointList {
    EntryPoint* const* first;
    int count;

    [[nodiscard]] EntryPoint* const* begin() const noexcept { return first; }
    [[nodiscard]] EntryPoint* const* end() const noexcept { return first + count; }
};

extern const EntryPointList entry_points;
