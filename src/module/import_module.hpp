#pragma once

#include "module/python.hpp"

// Imports name (an interned string) as a module-level import statement
// would, reusing a finished module of the module table. New reference, or
// null with an exception set.
PyObject* import_module(PyObject* name);
