// How ribbon() calls what it finds: positional arguments only, no argument
// tuple where the callee takes a vector.
#pragma once

#include "module/python.hpp"

// A special method looked up on the object's type only, never the instance,
// and bound to the object; AttributeError carrying the name when the type
// lacks it. New reference, or null with an exception set.
PyObject* lookup_special_method(PyObject* object, PyObject* name);

// The special method looked up as lookup_special_method does, called with
// no arguments; a method descriptor is called with object as its first
// argument instead of being bound. New reference, or null with an exception
// set.
PyObject* call_special_method(PyObject* object, PyObject* name);

// Calls callable with up to max_positional_arguments positional arguments
// (borrowed). New reference, or null with an exception set.
constexpr Py_ssize_t max_positional_arguments = 3;
PyObject* call_positional(PyObject* callable, PyObject* const* arguments, Py_ssize_t count);

// object.name() as the interpreter calls a method: a method descriptor that
// the type holds and the instance's dictionary does not shadow is called with
// object as its first argument, without a bound method; anything else is
// read and called as usual. New reference, or null with an exception set.
PyObject* call_method(PyObject* object, PyObject* name);

// Calls callable with the elements of arguments (a tuple) as its positional
// arguments. New reference, or null with an exception set.
PyObject* call_with_tuple(PyObject* callable, PyObject* arguments);
