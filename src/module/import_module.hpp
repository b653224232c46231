#pragma once

#include "module/owned_ref.hpp"

// Imports name (an interned string) as a module-level import statement
// would, reusing a finished module of the module table. New reference, or
// null with an exception set.
OwnedRef import_module(PyObject* name);
