#pragma once

#include "python.hpp"

// Makes the constant tuples and code objects of the module's functions.
// Returns 0, or -1 with an exception set.
int build_constants();

// A code object with no instructions that describes a function to
// introspection. New reference, or null with an exception set.
PyObject* new_code_object(int argument_count, int local_count, PyObject* local_names,
                          PyObject* file_name, PyObject* name, int first_line);
