// The interpreter's interface where it differs between the versions the
// module is built for: 3.11, 3.12 and 3.13, one build per minor version,
// each against that version's own headers (the opcode numbers of the code
// objects' body, the thread state's layout and the dictionary's layout are
// those of its version alone). Everything else the module calls has the
// same name and meaning in all three, the private calls among them
// (_PyDict_GetItem_KnownHash, _PyType_Lookup, _PyObject_GetDictPtr) exported
// by each, as tests/test_interpreter_symbols.py checks for the installed build.
//
// Per version, what the module relies on here:
//
// 3.11: PyCode_NewWithPosOnlyArgs (public, exported); _PyObject_LookupAttr
//   (private, exported); PyDictObject::ma_version_tag (public field,
//   PEP 509); PyThreadState::tracing_what (unstable field of
//   cpython/pystate.h), which holds the PyTrace_ event numbers;
//   PyUnicode_FromString and PyDict_GetItemWithError (public).
// 3.12: PyUnstable_Code_NewWithPosOnlyArgs (unstable, exported; the old
//   name stays declared but deprecated and is no longer exported);
//   _PyObject_LookupAttr (private, exported); ma_version_tag (deprecated by
//   PEP 699, still kept up to date); PyThreadState::what_event (unstable
//   field), which holds sys.monitoring's event numbers, kept in 3.12 in the
//   internal header pycore_instruments.h alone (written out below);
//   PyUnicode_FromString and PyDict_GetItemWithError (public).
// 3.13: PyUnstable_Code_NewWithPosOnlyArgs (unstable, exported);
//   PyObject_GetOptionalAttr (public, _PyObject_LookupAttr's new name: the
//   old one is gone); ma_version_tag (deprecated, kept up to date);
//   what_event with the PY_MONITORING_EVENT_ numbers of the public
//   cpython/monitoring.h; PyDict_GetItemStringRef (public: 3.13's
//   PyDict_GetItemString writes "Exception ignored" to stderr when it
//   cannot make its key).
//
// What 3.14 will need: ma_version_tag is gone (PEP 699; what is left of
// the field holds the watchers' bits alone), so the name caches need a
// dictionary watcher (PyDict_AddWatcher on the dictionaries they read,
// clearing the sites on any event) or plain look-ups; the symbol test shows
// which of the private calls above that build still finds exported.
#pragma once

#include <cstdint>

#include "module/owned_ref.hpp"

// A code object with every field given, positional-only count included.
// New reference, or null with an exception set.
inline OwnedRef new_code_with_pos_only_args(
    int argument_count, int pos_only_count, int keyword_only_count, int local_count, int stack_size,
    int flags, PyObject* body, PyObject* constants, PyObject* names, PyObject* local_names,
    PyObject* free_names, PyObject* cell_names, PyObject* file_name, PyObject* name,
    PyObject* qualified_name, int first_line, PyObject* line_table, PyObject* exception_table)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject* code = PyUnstable_Code_NewWithPosOnlyArgs(
#else
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
#endif
        argument_count, pos_only_count, keyword_only_count, local_count, stack_size, flags, body,
        constants, names, local_names, free_names, cell_names, file_name, name, qualified_name,
        first_line, line_table, exception_table);
    return OwnedRef::steal(reinterpret_cast<PyObject*>(code));
}

// The attribute name of object, with a missing attribute not an error:
// 1 and *value a new reference; 0 and *value null, nothing pending (the
// generic read raises nothing at all then, other reads have AttributeError
// cleared); -1 and *value null, with the exception set.
inline int get_optional_attribute(PyObject* object, PyObject* name, PyObject** value)
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(object, name, value);
#else
    return _PyObject_LookupAttr(object, name, value);
#endif
}

// The version tag of a dictionary: while it is unchanged, so are the
// dictionary's keys and values. 3.11 gives every change a new value of a
// process-wide counter. 3.12 and 3.13 keep the field, deprecated: every
// change that stores a different object or removes one still takes a new
// value of the interpreter's counter in the bits above the watchers' flags
// (the low 8 bits on 3.12, 12 on 3.13), and watching or unwatching a
// dictionary only moves those flags, so an equal tag still means an
// unchanged dictionary of the one interpreter the module lives in. Storing
// the very object a key already holds keeps the tag on all three, and
// changes nothing a reader sees.
inline std::uint64_t dict_version_tag(PyObject* dictionary)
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

// The event that the thread state names while a profile or trace function
// runs: the interpreter reads it when a frame's f_lineno is written. 3.11
// keeps the PyTrace_ number there; 3.12 and 3.13 keep the number of the
// sys.monitoring event that the legacy profile function is called for, and
// for a built-in function that is CALL before it, C_RETURN and C_RAISE
// after it.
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
    return what == PyTrace_C_CALL     ? PY_MONITORING_EVENT_CALL
           : what == PyTrace_C_RETURN ? PY_MONITORING_EVENT_C_RETURN
                                      : PY_MONITORING_EVENT_C_RAISE;
#elif PY_VERSION_HEX >= 0x030C0000
    // sys.monitoring.events.CALL, C_RETURN and C_RAISE of 3.12, whose public
    // headers do not have them.
    return what == PyTrace_C_CALL ? 4 : what == PyTrace_C_RETURN ? 15 : 16;
#else
    return what;
#endif
}

// The value under key (NUL-terminated UTF-8) in dictionary. New reference;
// null when the key is absent, with nothing pending, or when the look-up
// failed, with the exception set.
inline OwnedRef dict_item_string(PyObject* dictionary, const char* key)
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    (void)PyDict_GetItemStringRef(dictionary, key, &value);
    return OwnedRef::steal(value);
#else
    OwnedRef key_object = OwnedRef::steal(PyUnicode_FromString(key));
    if (!key_object) {
        return OwnedRef();
    }
    return OwnedRef::new_reference(PyDict_GetItemWithError(dictionary, key_object.get()));
#endif
}

// The C recursion guard that Py_EnterRecursiveCall and Py_LeaveRecursiveCall
// make, on the thread state the caller has fetched, and whether an
// exception is pending on it (PyErr_Occurred), each read straight from the
// thread state's public fields (cpython/pystate.h) rather than through the
// interpreter's exported calls, each of which fetches the thread state again
// (a thread-local read: some 20 instructions where the interpreter is a
// shared library). 3.11 counts down tstate->recursion_remaining, 3.12 and
// 3.13 tstate->c_recursion_remaining, checking the limit once the count
// falls below 0 (3.11 and 3.12 at 0); a build for 32-bit Windows with MSVC
// also checks the stack at every 64th count (USE_STACKCHECK), and there the
// interpreter's call always decides. While the count is above 0 the guard
// is the decrement alone; otherwise Py_EnterRecursiveCall decides. 3.14
// guards by the stack pointer against limits kept in the internal part of
// the thread state: the interpreter's calls decide there.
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

#if PY_VERSION_HEX >= 0x030C0000
// The module's answer to an interpreter that imports it, 3.12's slot
// Py_mod_multiple_interpreters. Its state is process-wide and guarded by the
// one interpreter lock, and its create step lets only the first interpreter
// that imports it in (3.11 has no slot and always runs that step).
// Supported, not per-interpreter GIL: every interpreter that shares the
// main one's lock reaches the create step and its one-interpreter rule, as
// under 3.11; one with a lock of its own is refused by the import system
// before the create step, since its create step could race the others'.
inline void* const multiple_interpreters_slot = Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED;
#endif

#if PY_VERSION_HEX >= 0x030D0000
// 3.13's slot Py_mod_gil: the process-wide state relies on the interpreter
// lock, so a free-threaded build keeps (or turns on) its GIL for the module.
inline void* const gil_slot = Py_MOD_GIL_USED;
#endif
