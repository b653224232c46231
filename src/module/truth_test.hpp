#pragma once

#include "python.hpp"

// True, False and None by identity, anything else by the interpreter's
// truth test: 1, 0, or -1 with an exception set.
inline int truth_test(PyObject* value)
{
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}
