// The calls of the module's functions report themselves to the thread's
// profile function as the interpreter reports a call of its own built-in
// functions (ceval's C_TRACE and call_trace in 3.11, the legacy profile
// function's CALL, C_RETURN and C_RAISE callbacks from 3.12): c_call before
// the call, then c_return or c_exception, each with the caller's frame and a
// built-in function object made from the function's own method record.
// Profilers take that object for what it is: profile lists it as
// :0(ribbon), 3.11's cProfile as {mossgrove.pyxll.ribbon}, and the Python
// functions that the body calls are charged to it as its callees. From 3.12
// cProfile listens to sys.monitoring instead, which has no profile function
// to call and, in 3.12, no C API to fire an event from.
//
// What this relies on in the headers of 3.11 to 3.15: the thread state's
// profile function, its object, its tracing depth and the event it names
// (interpreter_api.hpp's thread-state reads), PyThreadState_EnterTracing and
// PyThreadState_LeaveTracing, the PyTrace_ event numbers and the
// Py_tracefunc contract (0, or -1 with an exception set); in pystate.h,
// PyThreadState_Get and PyThreadState_GetFrame. A Python profile function
// that raises has been removed by sys.setprofile's trampoline by the time it
// returns -1, as for the interpreter's own calls.
//
// This file stays apart from the call slot (function_type.cpp) so that the
// compiler does not inline it there, where it would cost the call without a
// profile function the saving and restoring of the registers it uses.
#include "module/profile_events.hpp"

#include "module/interpreter_api.hpp"
#include "module/owned_ref.hpp"
#include "module/pending_exception.hpp"

namespace {

// Reports one event, as call_trace does: never from inside a profile or
// trace function, whose own calls go unreported, and only while a profile
// function is set (it may have removed itself during the call). Returns 0,
// or -1 with the profile function's exception set.
[[nodiscard]] int report_profile_event(PyThreadState* thread, PyFrameObject* frame, int what,
                                       PyObject* profiled_as)
{
    const Py_tracefunc profile = thread_profile_function(thread);
    if (profile == nullptr || thread_is_tracing(thread)) {
        return 0;
    }
    // Held across the call: the profile function may replace itself.
    OwnedRef profile_object = OwnedRef::new_reference(thread_profile_object(thread));
    int& event = thread_event(thread);
    const int previous_event = event;
    event = thread_event_of(what);
    PyThreadState_EnterTracing(thread);
    const int status = profile(profile_object.get(), frame, what, profiled_as);
    PyThreadState_LeaveTracing(thread);
    event = previous_event;
    return status;
}

}  // namespace

PyObject* call_with_profile_events(PyObject* profiled_as, CheckedCall call, PyObject* callable,
                                   size_t nargsf, PyObject* keyword_names)
{
    PyThreadState* thread = PyThreadState_Get();
    if (thread_profile_function(thread) == nullptr || thread_is_tracing(thread)) {
        // No profile function, or a call from inside a profile or trace function.
        return call(callable, nargsf, keyword_names);
    }
    // The caller's frame; null where no Python frame runs (a call from C
    // outside any, which the interpreter reports nothing of either) or where
    // its frame object could not be made (PyThreadState_GetFrame clears that
    // error; the call then goes unreported).
    OwnedRef caller = OwnedRef::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(thread)));
    if (!caller) {
        return call(callable, nargsf, keyword_names);
    }
    PyFrameObject* frame = caller.get().as<PyFrameObject>();
    if (report_profile_event(thread, frame, PyTrace_C_CALL, profiled_as) < 0) {
        return nullptr;  // not called: the profile function's exception propagates
    }
    OwnedRef result = OwnedRef::steal(call(callable, nargsf, keyword_names));
    if (!result) {
        // Set aside while the profile function sees the event, and dropped if
        // it raises: its exception then replaces the call's.
        PendingException failure = PendingException::fetch();
        if (report_profile_event(thread, frame, PyTrace_C_EXCEPTION, profiled_as) == 0) {
            failure.restore();
        }
        return nullptr;
    }
    if (report_profile_event(thread, frame, PyTrace_C_RETURN, profiled_as) < 0) {
        return nullptr;  // the result is released
    }
    return result.release();
}
