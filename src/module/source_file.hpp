// The module's source file as traceback entries and code objects name it,
// and the module's name. The lines of each statement live with the code
// that runs it: the module body's in pyxll_module.cpp, each function's in
// its file of entry_points/.
#pragma once

constexpr const char source_path_text[] = "mossgrove\\pyxll";
constexpr const char module_name_text[] = "mossgrove.pyxll";
// The function name of the module body's entries.
constexpr const char module_body_function_name[] = "init mossgrove.pyxll";
