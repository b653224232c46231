// How ribbon() reads attributes and calls what it finds: positional
// arguments only, no argument tuple where the callee takes a vector.
#pragma once

#include "../module/python.hpp"

// The ordinary attribute read. New reference, or null with an exception set.
PyObject* get_attribute(PyObject* object, PyObject* name);

// A special method looked up on the object's type only, never the instance,
// and bound to the object; AttributeError carrying the name when the type
// lacks it. New reference, or null with an exception set.
PyObject* lookup_special_method(PyObject* object, PyObject* name);

// Calls callable with up to max_positional_arguments positional arguments
// (borrowed). New reference, or null with an exception set.
constexpr Py_ssize_t max_positional_arguments = 3;
PyObject* call_positional(PyObject* callable, PyObject* const* arguments, Py_ssize_t count);

// Calls callable with the elements of arguments (a tuple) as its positional
// arguments. New reference, or null with an exception set.
PyObject* call_with_tuple(PyObject* callable, PyObject* arguments);
