// The lines of the module's source, mossgrove\pyxll, that traceback entries
// report, and the function names they carry.
#pragma once

#include <cstdint>

namespace source_line {

constexpr std::int32_t module_start = 1;     // the module's set-up before its first statement
constexpr std::int32_t import_os = 14;       // import os
constexpr std::int32_t def_modules = 21;     // def modules():
constexpr std::int32_t modules_return = 23;  //     return [...five names...]
constexpr std::int32_t def_ribbon = 32;      // def ribbon():
// line 35, one statement:
//     ribbon_file = os.path.join(os.path.dirname(__file__), "ribbon", "ribbon.xml")
constexpr std::int32_t ribbon_file = 35;
constexpr std::int32_t with_open = 38;      //     with open(ribbon_file) as fh:
constexpr std::int32_t read = 39;           //         ribbon_xml = fh.read()
constexpr std::int32_t ribbon_return = 42;  //     return ribbon_file, ribbon_xml

}  // namespace source_line

// The text file name and function names that traceback entries carry.
constexpr const char source_path_text[] = "mossgrove\\pyxll";
constexpr const char module_name_text[] = "mossgrove.pyxll";
constexpr const char module_body_function_name[] = "init mossgrove.pyxll";
constexpr const char modules_function_name[] = "mossgrove.pyxll.modules";
constexpr const char ribbon_function_name[] = "mossgrove.pyxll.ribbon";
