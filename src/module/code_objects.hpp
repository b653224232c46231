// The code objects of the module's functions: they describe a function to
// introspection (name, first line, local names) and are not its body.
#pragma once

#include "module/owned_ref.hpp"

// A code object whose body, if executed, raises AssertionError at
// first_line, as the interpreter's own empty code objects do. local_names,
// file_name and name are borrowed. Null on failure.
[[nodiscard]] OwnedRef new_code_object(int argument_count, int local_count, PyObject* local_names,
                                       PyObject* file_name, PyObject* name, int first_line);
