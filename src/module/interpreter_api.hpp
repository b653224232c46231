// The interpreter's interface where it differs between the versions the
// module is built for, 3.11 to 3.15: the one home of every version
// difference. One build per minor version, each against that version's own
// headers (opcode numbers, the thread state's and the dictionary's layout
// are those of its version alone).
//
// The rest of the module calls the interpreter's current API by its real
// names; the first part below defines those names for the older versions,
// each block guarded by the version that introduced the name and saying the
// versions it covers. The second part holds what cannot be a name of the
// current API: module slots, function attributes, the code body's opcodes,
// the module-state marker, thread-state reads, dictionary change detection.
// Adding a version means reading this file; dropping one, deleting blocks.
//
// The private calls the module makes are exported by every version it
// supports, which tests/test_interpreter_symbols.py checks for the installed
// build: _PyDict_GetItem_KnownHash (name_resolution.cpp), _PyType_Lookup and
// _PyObject_GetDictPtr (calls.hpp).
//
// What 3.16 needs checked, in full:
// - each name defined below for older versions: still declared, same
//   contract (the blocks need no change: they are for versions before);
// - the private calls above: declared, exported (the symbol test says);
// - PyModuleDef_Slot: Py_mod_multiple_interpreters and Py_mod_gil kept, and
//   whether a new slot is required of a multi-phase module (3.15 adds the
//   PyModExport_ export hook, PEP 793; PyInit_ stays supported); whether
//   PyModule_FromDefAndSpec2 still frees nothing of an old state marker;
// - the attributes of a Python function (dir() of a def): __annotate__ and
//   __type_params__ kept, any new one added to function_type.cpp, with its
//   setter's texts; __annotate__'s non-dict text;
// - PyCode_NewEmpty's body: the opcodes and the cache units after RESUME
//   (dis of the interpreter's own empty code object), the location table's
//   form (PEP 657's) and its count of code units;
// - PyThreadState_GetUnchecked: still the thread-local read alone;
// - PyThreadState's fields c_profilefunc, c_profileobj, tracing, what_event
//   and exc_info, and what what_event holds for the legacy profile function;
//   current_exception; eval_breaker with the instrumentation version in its
//   high bits; whether Py_EnterRecursiveCall's guard is still the stack
//   pointer's (3.14, 3.15: the interpreter's calls);
// - cpython/monitoring.h: PyMonitoring_EnterScope, the PY_START, PY_RETURN
//   and PY_UNWIND fire calls and PyMonitoringState's active bits, one per
//   tool slot, the profiler's slot 2 (sys.monitoring.PROFILER_ID);
// - the dictionary watchers: DICT_MAX_WATCHERS (8), ids handed out lowest
//   free first, callbacks called in ascending id order before the change;
// - the PyErr_ and PyUnicode_ calls that -Werror reports deprecated.
#pragma once

#include <cstdint>

#include <opcode.h>

#include "module/python.hpp"

// ---- current API names, defined for the versions before them --------------

#if PY_VERSION_HEX < 0x030C0000
// 3.11: PyUnstable_Code_NewWithPosOnlyArgs is 3.12's name of
// PyCode_NewWithPosOnlyArgs (3.12 keeps the old name deprecated and
// unexported).
inline PyCodeObject* PyUnstable_Code_NewWithPosOnlyArgs(
    int argument_count, int pos_only_count, int keyword_only_count, int local_count, int stack_size,
    int flags, PyObject* body, PyObject* constants, PyObject* names, PyObject* local_names,
    PyObject* free_names, PyObject* cell_names, PyObject* file_name, PyObject* name,
    PyObject* qualified_name, int first_line, PyObject* line_table, PyObject* exception_table)
{
    return PyCode_NewWithPosOnlyArgs(argument_count, pos_only_count, keyword_only_count,
                                     local_count, stack_size, flags, body, constants, names,
                                     local_names, free_names, cell_names, file_name, name,
                                     qualified_name, first_line, line_table, exception_table);
}

// 3.11: the raised exception as one object (3.12's PyErr_GetRaisedException,
// which replaced the PyErr_Fetch family): the value made an instance of its
// type, its traceback attached as an except block sees it. New reference, or
// null when none is pending; none is pending afterwards.
inline PyObject* PyErr_GetRaisedException()
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        (void)PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return value;
}

// 3.11: makes exception (stolen; null for none) the raised exception, with
// the traceback it carries (3.12's PyErr_SetRaisedException).
inline void PyErr_SetRaisedException(PyObject* exception)
{
    if (exception == nullptr) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.11 and 3.12: PyObject_GetOptionalAttr is 3.13's name of the private
// _PyObject_LookupAttr, which 3.13 removed: 1 and *value a new reference;
// 0 and *value null, nothing pending, for a missing attribute; -1 with the
// exception set.
inline int PyObject_GetOptionalAttr(PyObject* object, PyObject* name, PyObject** value)
{
    return _PyObject_LookupAttr(object, name, value);
}

// 3.11 and 3.12: 3.13's PyDict_GetItemStringRef (3.13's PyDict_GetItemString
// writes "Exception ignored" to stderr when it cannot make its key): 1 and
// *value a new reference; 0 and *value null when the key is absent; -1 with
// the exception set.
inline int PyDict_GetItemStringRef(PyObject* dictionary, const char* key, PyObject** value)
{
    *value = nullptr;
    PyObject* key_object = PyUnicode_FromString(key);
    if (key_object == nullptr) {
        return -1;
    }
    PyObject* found = PyDict_GetItemWithError(dictionary, key_object);  // borrowed
    Py_DECREF(key_object);
    if (found == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    Py_INCREF(found);
    *value = found;
    return 1;
}

// 3.11 and 3.12: 3.13's PyImport_AddModuleRef: the module of the module
// table under name, made if absent. New reference, or null with an
// exception set.
inline PyObject* PyImport_AddModuleRef(const char* name)
{
    PyObject* module = PyImport_AddModule(name);  // borrowed
    Py_XINCREF(module);
    return module;
}
#endif

// ---- module slots -----------------------------------------------------------

// The slots after create and exec, as rows of the slot table.
// 3.12 on, Py_mod_multiple_interpreters: the module's state is process-wide
//   and guarded by the one interpreter lock, and its create step lets only
//   the first interpreter that imports it in (3.11 has no slot and always
//   runs that step). Supported, not per-interpreter GIL: every interpreter
//   that shares the main one's lock reaches the create step and its
//   one-interpreter rule, as under 3.11; one with a lock of its own is
//   refused by the import system before the create step, since its create
//   step could race the others'.
// 3.13 on, Py_mod_gil: the process-wide state relies on the interpreter
//   lock, so a free-threaded build keeps (or turns on) its GIL for the module.
#if PY_VERSION_HEX >= 0x030D0000
#define MOSSGROVE_VERSION_MODULE_SLOTS                                                             \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},                        \
        {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define MOSSGROVE_VERSION_MODULE_SLOTS                                                             \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#else
#define MOSSGROVE_VERSION_MODULE_SLOTS
#endif

// ---- the module-state marker --------------------------------------------------

// A re-import after the module left the module table: the create step hands
// back the recorded module, whose state pointer PyModule_FromDefAndSpec2
// (3.11 to 3.15) then sets to null without freeing it; the exec step that
// follows allocates a new zero-size marker. The old marker, allocated at the
// first import, is freed here so that such a re-import leaks nothing.
inline void release_module_state_marker(PyObject* module)
{
    PyMem_Free(PyModule_GetState(module));
}

// ---- the attributes of a function ---------------------------------------------

// 3.12 on: __type_params__, the type parameters of a generic def (PEP 695),
// () for any other; functools.update_wrapper copies them.
#if PY_VERSION_HEX >= 0x030C0000
#define MOSSGROVE_FUNCTIONS_HAVE_TYPE_PARAMS
#endif

// 3.14 on: __annotate__, the function that makes __annotations__ (PEP 649),
// which functools.update_wrapper copies in place of __annotations__.
#if PY_VERSION_HEX >= 0x030E0000
#define MOSSGROVE_FUNCTIONS_HAVE_ANNOTATE
#endif

#ifdef MOSSGROVE_FUNCTIONS_HAVE_ANNOTATE
// The TypeError of an __annotate__ that returned something other than a
// dict, in the words of the version's own functions.
inline void set_annotate_result_error(PyObject* result)
{
#if PY_VERSION_HEX >= 0x030F0000
    // 3.15 on.
    PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", result);
#else
    // 3.14.
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 Py_TYPE(result)->tp_name);
#endif
}
#endif

// ---- the body of an empty code object ---------------------------------------

// The body of the interpreter's own empty code objects (PyCode_NewEmpty):
// executed, as a tool that clones or runs a function's __code__ may do, it
// raises AssertionError instead of running past the end of its instructions.
// 3.11 to 3.13: RESUME, LOAD_ASSERTION_ERROR, RAISE_VARARGS 1.
// 3.14: LOAD_ASSERTION_ERROR is gone; LOAD_COMMON_CONSTANT 0 loads
//   AssertionError (CONSTANT_ASSERTIONERROR of the internal headers).
// 3.15: RESUME has one cache unit after it; without it the interpreter
//   runs the cache as an instruction.
// clang-format off: one code unit (opcode and argument) a row.
constexpr char empty_code_body[] = {
    static_cast<char>(RESUME), 0,
#if PY_VERSION_HEX >= 0x030F0000
    static_cast<char>(CACHE), 0,
#endif
#if PY_VERSION_HEX >= 0x030E0000
    static_cast<char>(LOAD_COMMON_CONSTANT), 0,
#else
    static_cast<char>(LOAD_ASSERTION_ERROR), 0,
#endif
    static_cast<char>(RAISE_VARARGS), 1,
};
// clang-format on
constexpr int empty_code_body_units = static_cast<int>(sizeof(empty_code_body) / 2);

// ---- thread-state reads ----------------------------------------------------------

// The running thread's thread state, for code that the interpreter calls
// (which it never does without one). 3.13 on: PyThreadState_GetUnchecked,
// the thread-local read alone; 3.11 and 3.12: PyThreadState_Get, which also
// stops the process when there is none (their unchecked read is private).
inline PyThreadState* current_thread_state()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return PyThreadState_Get();
#endif
}

// The fields of PyThreadState (cpython/pystate.h, the same names in 3.11 to
// 3.15) that the profile events and the with statement read: the profile
// function and its object, the tracing depth, the handled exception of the
// current entry. Not PyErr_GetHandledException: it skips entries that hold
// none to find an outer generator's, which the with statement must not put
// back into the caller's entry.
inline Py_tracefunc thread_profile_function(PyThreadState* thread)
{
    return thread->c_profilefunc;
}

inline PyObject* thread_profile_object(PyThreadState* thread)  // borrowed
{
    return thread->c_profileobj;
}

inline bool thread_is_tracing(PyThreadState* thread)
{
    return thread->tracing != 0;
}

inline PyObject* thread_handled_exception(PyThreadState* thread)  // borrowed; may be null
{
    return thread->exc_info->exc_value;
}

// The event that the thread state names while a profile or trace function
// runs: the interpreter reads it when a frame's f_lineno is written. 3.11
// keeps the PyTrace_ number there (tracing_what); 3.12 on keep the number of
// the sys.monitoring event that the legacy profile function is called for
// (what_event), and for a built-in function that is CALL before it,
// C_RETURN and C_RAISE after it.
inline int& thread_event(PyThreadState* thread)
{
#if PY_VERSION_HEX >= 0x030C0000
    return thread->what_event;
#else
    return thread->tracing_what;
#endif
}

// What thread_event holds while the profile function sees the PyTrace_
// event what of a call of a built-in function.
constexpr int thread_event_of(int what)
{
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 on: the public cpython/monitoring.h (3.14 renumbered the events).
    return what == PyTrace_C_CALL     ? PY_MONITORING_EVENT_CALL
           : what == PyTrace_C_RETURN ? PY_MONITORING_EVENT_C_RETURN
                                      : PY_MONITORING_EVENT_C_RAISE;
#elif PY_VERSION_HEX >= 0x030C0000
    // 3.12: sys.monitoring.events.CALL, C_RETURN and C_RAISE, which its
    // public headers do not have.
    return what == PyTrace_C_CALL ? 4 : what == PyTrace_C_RETURN ? 15 : 16;
#else
    return what;
#endif
}

// The C recursion guard that Py_EnterRecursiveCall and Py_LeaveRecursiveCall
// make, on the thread state the caller has fetched, and whether an
// exception is pending on it (PyErr_Occurred), for the calls the module
// makes (calls.hpp): each read straight from the thread state's fields
// rather than through the interpreter's exported calls, each of which
// fetches the thread state again (a thread-local read: some 20
// instructions where the interpreter is a shared library). 3.11 counts down
// tstate->recursion_remaining, 3.12 and 3.13 tstate->c_recursion_remaining,
// checking the limit once the count falls below 0 (3.11 and 3.12 at 0); a
// build for 32-bit Windows with MSVC also checks the stack at every 64th
// count (USE_STACKCHECK), and there the interpreter's call always decides.
// While the count is above 0 the guard is the decrement alone; otherwise
// Py_EnterRecursiveCall decides. 3.14 and
// 3.15 guard by the stack pointer against limits kept in the internal part
// of the thread state: the interpreter's calls decide there.
inline bool enter_recursive_call(PyThreadState* thread, const char* where)
{
#if PY_VERSION_HEX >= 0x030E0000 || (defined(_WIN32) && !defined(_WIN64))
    (void)thread;
#else
#if PY_VERSION_HEX >= 0x030C0000
    int& remaining = thread->c_recursion_remaining;
#else
    int& remaining = thread->recursion_remaining;
#endif
    if (remaining > 0) {
        --remaining;
        return false;
    }
#endif
    return Py_EnterRecursiveCall(where) != 0;
}

inline void leave_recursive_call(PyThreadState* thread)
{
#if PY_VERSION_HEX >= 0x030E0000 || (defined(_WIN32) && !defined(_WIN64))
    (void)thread;
    Py_LeaveRecursiveCall();
#elif PY_VERSION_HEX >= 0x030C0000
    ++thread->c_recursion_remaining;
#else
    ++thread->recursion_remaining;
#endif
}

// PyErr_Occurred on a thread state the caller has fetched: 3.12 keeps the
// raised exception in current_exception, 3.11 its type in curexc_type.
inline bool exception_pending(PyThreadState* thread)
{
#if PY_VERSION_HEX >= 0x030C0000
    return thread->current_exception != nullptr;
#else
    return thread->curexc_type != nullptr;
#endif
}

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 on: the thread state's eval_breaker word, whose high bits hold the
// interpreter's instrumentation version, which every change of the events
// of any sys.monitoring tool moves (its comment in cpython/pystate.h; a
// thread takes the current version when it takes the interpreter lock). Its
// low bits are the interpreter's pending requests to the running code.
inline std::uintptr_t thread_instrumentation_word(PyThreadState* thread)
{
    return thread->eval_breaker;
}
#endif

// ---- dictionary change detection ------------------------------------------------

// What a name cache keeps of the dictionary it read, to know at the next read
// whether the dictionary may have changed since. Zero matches no dictionary.
//
// 3.11 to 3.13: the version tag (PEP 509). 3.11 gives every change a new
//   value of a process-wide counter; 3.12 and 3.13 keep the field,
//   deprecated: every change that stores a different object or removes one
//   still takes a new value of the interpreter's counter in the bits above
//   the watchers' flags (the low 8 bits on 3.12, 12 on 3.13), and watching or
//   unwatching only moves those flags, so an equal tag still means an
//   unchanged dictionary of the one interpreter the module lives in. Storing
//   the very object a key already holds keeps the tag on all three, and
//   changes nothing a reader sees.
// 3.14 on: the tag is gone (PEP 699). A dictionary watcher of the module's
//   own counts every event of every dictionary a cache has read (each is
//   watched before its search), so an equal count and the same dictionary
//   mean no change since. A watcher is told before the change is made, and
//   the watchers of a dictionary are told in ascending order of their ids:
//   one told after the module's could run Python code that fills a cache
//   from the dictionary as it was, with the count the change has already
//   moved. So the module takes the last id of all (it takes every free id,
//   keeps the highest and gives the others back); when that last id was
//   already taken, or none was free, it keeps nothing and each read
//   searches.
#if PY_VERSION_HEX >= 0x030E0000

struct DictionaryStamp {
    PyObject* dictionary;  // compared by address alone; never dereferenced
    std::uint64_t events;
};

namespace dictionary_watch_detail {

// DICT_MAX_WATCHERS of the internal headers: 8 in 3.12 to 3.15, ids 0 and 1
// kept for the interpreter itself.
constexpr int watcher_slots = 8;
constexpr int unclaimed = -2;
constexpr int unusable = -1;

// The module's watcher, or unclaimed before the exec step first asks for it,
// or unusable.
inline int watcher_id = unclaimed;
// Events of the watched dictionaries so far; starts above zero, which
// matches no dictionary.
inline std::uint64_t events = 1;

inline int count_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*)
{
    ++events;
    return 0;
}

}  // namespace dictionary_watch_detail

// Takes the last watcher id, once per process (the exec step). Never fails:
// without it the caches keep nothing.
inline void start_dictionary_change_detection()
{
    using namespace dictionary_watch_detail;
    if (watcher_id != unclaimed) {
        return;
    }
    int taken[watcher_slots];
    int count = 0;
    while (count < watcher_slots) {
        const int id = PyDict_AddWatcher(count_event);
        if (id < 0) {
            PyErr_Clear();  // none is free
            break;
        }
        taken[count++] = id;
    }
    const bool last_is_ours = count > 0 && taken[count - 1] == watcher_slots - 1;
    for (int i = 0; i < count - (last_is_ours ? 1 : 0); ++i) {
        (void)PyDict_ClearWatcher(taken[i]);
    }
    watcher_id = last_is_ours ? taken[count - 1] : unusable;
}

// Whether stamp was taken of dictionary with no change since.
inline bool stamp_is_current(const DictionaryStamp& stamp, PyObject* dictionary)
{
    return stamp.events == dictionary_watch_detail::events && stamp.dictionary == dictionary;
}

// Watches dictionary and stamps it as it is now, before a search of it.
// False, with nothing pending, when changes cannot be told: the search's
// result must not be kept.
inline bool take_stamp(DictionaryStamp& stamp, PyObject* dictionary)
{
    using namespace dictionary_watch_detail;
    if (watcher_id < 0) {
        return false;
    }
    if (PyDict_Watch(watcher_id, dictionary) < 0) {
        PyErr_Clear();
        return false;
    }
    stamp.dictionary = dictionary;
    stamp.events = events;
    return true;
}

#else

struct DictionaryStamp {
    std::uint64_t version_tag;
};

inline void start_dictionary_change_detection() {}

inline std::uint64_t dictionary_version_tag(PyObject* dictionary)
{
#if PY_VERSION_HEX >= 0x030C0000
    // The deprecation warning off for this one read: MSVC's C4996; GCC and
    // clang (in MSVC's dialect too) take GCC's pragma.
#if defined(_MSC_VER) && !defined(__clang__)
#pragma warning(push)
#pragma warning(disable : 4996)
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#endif
    return reinterpret_cast<PyDictObject*>(dictionary)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#if defined(_MSC_VER) && !defined(__clang__)
#pragma warning(pop)
#else
#pragma GCC diagnostic pop
#endif
#endif
}

inline bool stamp_is_current(const DictionaryStamp& stamp, PyObject* dictionary)
{
    return stamp.version_tag == dictionary_version_tag(dictionary);
}

inline bool take_stamp(DictionaryStamp& stamp, PyObject* dictionary)
{
    stamp.version_tag = dictionary_version_tag(dictionary);
    return true;
}

#endif
