// Profile events for the calls of the module's functions, reported as the
// interpreter reports a call of one of its own built-in functions.
#pragma once

#include <cstddef>

#include "module/python.hpp"

// A call with its argument checks: a new reference, or null with an
// exception set.
using CheckedCall = PyObject* (*)(PyObject* callable, size_t nargsf, PyObject* keyword_names);

// Makes call(callable, nargsf, keyword_names). While a profile function is
// set on the current thread, it sees c_call before the call, then c_return
// or c_exception, each with the caller's frame and profiled_as (borrowed),
// the built-in function object that names the call. Returns what the call
// returns, or null with an exception set when it or the profile function
// raised. The result is raw, not an OwnedRef: it is the call slot's own,
// handed straight back to the interpreter in a tail call (the slot's
// boundary, as a method record's body is).
PyObject* call_with_profile_events(PyObject* profiled_as, CheckedCall call, PyObject* callable,
                                   size_t nargsf, PyObject* keyword_names);
