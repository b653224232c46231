// Traceback entries for failures inside the module's functions, whose
// bodies are compiled C++ and so leave no interpreted frame of their own.
#pragma once

#include <cstdint>

#include "module/python.hpp"

// Adds one entry for function_name at source_line of file_name in front of
// the pending exception's traceback. The exception must be set; it keeps its
// type and value. If the code object cannot be made, the exception of that
// failure (a MemoryError) replaces the pending one and no entry is added.
void add_traceback_entry(const char* function_name, std::int32_t source_line,
                         const char* file_name);
