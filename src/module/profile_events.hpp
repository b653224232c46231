// Profile events for the calls of the module's functions: reported to the
// thread's profile function as the interpreter reports a call of one of its
// own built-in functions, and from 3.13 to the profiler tool of
// sys.monitoring as a call of a Python function with the function's own
// code object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/interpreter_api.hpp"
#include "module/python.hpp"

// A call with its argument checks: a new reference, or null with an
// exception set.
using CheckedCall = PyObject* (*)(PyObject* callable, size_t nargsf, PyObject* keyword_names);

#if PY_VERSION_HEX >= 0x030D0000
namespace profile_events_detail {
// The thread state's eval_breaker word at which the profiler tool was last
// seen listening for no start event, or UINTPTR_MAX (a word no thread
// holds: the version bits all set) while it listens or before the first
// look. Written by profile_events.cpp alone.
extern std::uintptr_t quiet_breaker;
}  // namespace profile_events_detail
#endif

// Whether a call on thread must take call_with_profile_events' way: a
// profile function is set, or (3.13 on) the instrumentation may have
// changed since the profiler tool was last seen not listening: an unchanged
// instrumentation word (interpreter_api.hpp) means an unchanged set of
// listening tools; a change of its low bits alone (the interpreter's
// pending requests) only costs one look.
inline bool must_report_call(PyThreadState* thread)
{
#if PY_VERSION_HEX >= 0x030D0000
    return (reinterpret_cast<std::uintptr_t>(thread_profile_function(thread))
            | (thread_instrumentation_word(thread) ^ profile_events_detail::quiet_breaker))
           != 0;
#else
    return thread_profile_function(thread) != nullptr;
#endif
}

// Makes call(callable, nargsf, keyword_names). While a profile function is
// set on the current thread, it sees c_call before the call, then c_return
// or c_exception, each with the caller's frame and profiled_as (borrowed),
// the built-in function object that names the call. From 3.13, while the
// profiler tool of sys.monitoring (cProfile's) listens, it alone is handed a
// start event before the call and a return or unwind event after it, for
// code (borrowed, the function's code object; null fires none), inside the
// profile function's pair. Returns what the call returns, or null with an
// exception set when it, the profile function or the tool raised. The
// result is raw, not an OwnedRef: it is the call slot's own, handed straight
// back to the interpreter in a tail call (the slot's boundary, as a method
// record's body is).
PyObject* call_with_profile_events(PyObject* profiled_as, PyObject* code, CheckedCall call,
                                   PyObject* callable, size_t nargsf, PyObject* keyword_names);
