// The type of the module's function objects: callables that take no
// arguments and show a Python function's attributes to introspection.
#pragma once

#include "module/owned_ref.hpp"

// Makes the type ready (once per process). Returns 0, or -1 with an
// exception set.
[[nodiscard]] int ready_function_type();

// A function object for method (whose calling convention is METH_NOARGS).
// profiled_as is the built-in function object made from the same record
// that profile events name. module_name, qualified_name, globals, code and
// profiled_as are borrowed; the function takes references of its own. Null
// with an exception set on failure.
OwnedRef new_function_object(PyMethodDef* method, PyObject* qualified_name, PyObject* module_name,
                             PyObject* globals, PyObject* code, PyObject* profiled_as);
