// The calls of the module's functions report themselves to the thread's
// profile function as the interpreter reports a call of its own built-in
// functions (ceval's C_TRACE and call_trace in 3.11, the legacy profile
// function's CALL, C_RETURN and C_RAISE callbacks from 3.12): c_call before
// the call, then c_return or c_exception, each with the caller's frame and a
// built-in function object made from the function's own method record.
// Profilers take that object for what it is: profile lists it as
// :0(ribbon), 3.11's cProfile as {mossgrove.pyxll.ribbon}, and the Python
// functions that the body calls are charged to it as its callees.
//
// From 3.12 cProfile listens to sys.monitoring instead, in the profiler
// tool's slot (sys.monitoring.PROFILER_ID). 3.12 has no C API to fire an
// event from. From 3.13 the call hands that slot alone, through the C API
// (PyMonitoring_EnterScope and the fire calls), a start event before it and
// a return or unwind event after it, for the function's code object, as for
// a call of a Python function: cProfile lists it as file:line(name) and
// charges it with its callees. No other tool is handed them: sys.setprofile's
// own tool (a slot the interpreter keeps) would see a call and a return more
// beside the c_call and c_return above, and a coverage tool or a debugger a
// start event of code that never runs. A call with no profiler listening
// pays one comparison of the thread state's eval_breaker word more
// (must_report_call).
//
// What this relies on in the headers of 3.11 to 3.15: the thread state's
// profile function, its object, its tracing depth and the event it names,
// and from 3.13 its instrumentation word (interpreter_api.hpp's thread-state
// reads), PyThreadState_EnterTracing and
// PyThreadState_LeaveTracing, the PyTrace_ event numbers and the
// Py_tracefunc contract (0, or -1 with an exception set); in pystate.h,
// PyThreadState_GetFrame; from 3.13 in
// cpython/monitoring.h, PyMonitoringState (active: the tools listening, one
// bit per slot), PyMonitoring_EnterScope, PyMonitoring_ExitScope and the
// PyMonitoring_FirePyStartEvent, ...PyReturnEvent and ...PyUnwindEvent
// calls, which hand the event to the tools of the state's active bits. A
// Python profile function that raises has been removed by sys.setprofile's
// trampoline by the time it returns -1, as for the interpreter's own calls.
// The monitoring callbacks run with tracing raised, so the start event is
// fired only where tracing is 0, as the interpreter fires its own.
//
// This file stays apart from the call slot (function_type.cpp) so that the
// compiler does not inline it there, where it would cost the call without a
// profile function the saving and restoring of the registers it uses.
#include "module/profile_events.hpp"

#include <cstdint>

#include "module/interpreter_api.hpp"
#include "module/owned_ref.hpp"
#include "module/pending_exception.hpp"

#if PY_VERSION_HEX >= 0x030D0000
namespace profile_events_detail {
std::uintptr_t quiet_breaker = UINTPTR_MAX;
}  // namespace profile_events_detail
#endif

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

#if PY_VERSION_HEX >= 0x030D0000
// sys.monitoring.PROFILER_ID, the slot that cProfile takes (the Python
// documentation's pre-defined tool identifiers; the C headers keep it in an
// internal header).
constexpr int profiler_tool = 2;

// The events handed to the profiler tool, in the order of the states.
enum MonitoredEvent : int { start, returned, unwound, event_count };
constexpr std::uint8_t monitored_events[event_count] = {
    PY_MONITORING_EVENT_PY_START,
    PY_MONITORING_EVENT_PY_RETURN,
    PY_MONITORING_EVENT_PY_UNWIND,
};

// What PyMonitoring_EnterScope last filled in, and the eval_breaker word of
// the thread it was filled in for.
PyMonitoringState monitoring_states[event_count] = {};
std::uint64_t monitoring_version = 0;
std::uintptr_t looked_at_breaker = UINTPTR_MAX;

// Whether the profiler tool listens for start events, looked up again when
// the thread's eval_breaker word is not the one of the last look.
bool profiler_listens(PyThreadState* thread)
{
    const std::uintptr_t breaker = thread_instrumentation_word(thread);
    if (breaker != looked_at_breaker) {
        // Both return 0 on every version that has them.
        (void)PyMonitoring_EnterScope(monitoring_states, &monitoring_version, monitored_events,
                                      event_count);
        (void)PyMonitoring_ExitScope();
        looked_at_breaker = breaker;
    }
    const bool listens = (monitoring_states[start].active & (1U << profiler_tool)) != 0;
    profile_events_detail::quiet_breaker = listens ? UINTPTR_MAX : breaker;
    return listens;
}

// The state of event narrowed to the profiler tool.
PyMonitoringState profiler_state(MonitoredEvent event)
{
    PyMonitoringState state = monitoring_states[event];
    state.active = static_cast<std::uint8_t>(state.active & (1U << profiler_tool));
    return state;
}

// The call between a start event and a return or unwind event handed to the
// profiler tool alone, as the interpreter hands them for a Python function:
// a start event that raises stops the call before the body, and a return
// event that raises replaces the result with its exception; either way the
// unwind event follows, with that exception.
PyObject* call_monitored(PyObject* code, CheckedCall call, PyObject* callable, size_t nargsf,
                         PyObject* keyword_names)
{
    PyMonitoringState start_state = profiler_state(start);
    OwnedRef result;
    if (PyMonitoring_FirePyStartEvent(&start_state, code, 0) == 0) {
        result = OwnedRef::steal(call(callable, nargsf, keyword_names));
    }
    if (result) {
        PyMonitoringState return_state = profiler_state(returned);
        if (PyMonitoring_FirePyReturnEvent(&return_state, code, 0, result.get()) == 0) {
            return result.release();
        }
        result.reset();
    }
    // The unwind event takes the pending exception and puts it back, or
    // leaves the tool's own in its place.
    PyMonitoringState unwind_state = profiler_state(unwound);
    (void)PyMonitoring_FirePyUnwindEvent(&unwind_state, code, 0);
    return nullptr;
}
#endif

// The call itself, handed to the profiler tool where it listens.
PyObject* call_reported(PyThreadState* thread, PyObject* code, CheckedCall call, PyObject* callable,
                        size_t nargsf, PyObject* keyword_names)
{
#if PY_VERSION_HEX >= 0x030D0000
    if (profiler_listens(thread) && !thread_is_tracing(thread) && code != nullptr) {
        return call_monitored(code, call, callable, nargsf, keyword_names);
    }
#else
    (void)thread;
    (void)code;
#endif
    return call(callable, nargsf, keyword_names);
}

}  // namespace

PyObject* call_with_profile_events(PyObject* profiled_as, PyObject* code, CheckedCall call,
                                   PyObject* callable, size_t nargsf, PyObject* keyword_names)
{
    PyThreadState* thread = current_thread_state();
    if (thread_profile_function(thread) == nullptr || thread_is_tracing(thread)) {
        // No profile function, or a call from inside a profile or trace function.
        return call_reported(thread, code, call, callable, nargsf, keyword_names);
    }
    // The caller's frame; null where no Python frame runs (a call from C
    // outside any, which the interpreter reports nothing of either) or where
    // its frame object could not be made (PyThreadState_GetFrame clears that
    // error; the call then goes unreported).
    OwnedRef caller = OwnedRef::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(thread)));
    if (!caller) {
        return call_reported(thread, code, call, callable, nargsf, keyword_names);
    }
    PyFrameObject* frame = caller.get().as<PyFrameObject>();
    if (report_profile_event(thread, frame, PyTrace_C_CALL, profiled_as) < 0) {
        return nullptr;  // not called: the profile function's exception propagates
    }
    OwnedRef result =
        OwnedRef::steal(call_reported(thread, code, call, callable, nargsf, keyword_names));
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
