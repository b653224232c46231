// The module's process-wide state, all of it, and the rule it lives by.
//
// Everything the module keeps from one call to the next belongs to the one
// interpreter that first ran its create step, lives until the process ends
// and is never freed: once that interpreter is finalised nothing of it may be
// touched, and every later import is refused (interpreter_checks). It is
// written only under the interpreter lock: by the create and exec steps, and
// afterwards only by the caches (the name caches at every call, the
// code-object cache when a failure first reports a line) and, from 3.14, the
// dictionary watcher's count of events. A failed exec step leaves what it
// made; the next import releases and refills each owned field
// (store_state_field). No piece is an OwnedRef: a static OwnedRef would
// release its object when the process exits, after the interpreter has gone.
//
// The pieces, each in the one file that defines it:
// - ModuleState module_state (module_state.cpp, below): the interpreter's ID
//   and whether it is finalised; the recorded module, the module dictionary,
//   the builtins module, the empty tuple and the string table's strings, each
//   an owned reference.
// - Each entry point's record, EntryPointRecord NAME_record, and its view,
//   EntryPoint NAME_entry_point (written by the build into NAME_facts.hpp,
//   defined in NAME.cpp's unit): owned references to its strings, captured
//   builtins and constants, its tuple of local names, its code object and its
//   profiled built-in function object; its PyMethodDef, which every function
//   object made from it points at, so it outlives them; and its name caches
//   (NameCacheSite, name_resolution.hpp), which every call writes: each holds
//   a pointer borrowed from the dictionary it read, trusted only while the
//   site's stamp says that dictionary is unchanged, and a stamp. The facts
//   themselves (EntryPointFacts, facts_view) are constants.
// - The code-object cache of traceback entries (code_object_cache.cpp): an
//   array it allocated with PyMem_Malloc and owns, each entry an owned
//   reference to a code object.
// - The function type (function_type.cpp): a static type object, readied
//   once, which PyType_Ready and the interpreter then write to (its
//   dictionary, bases and look-up order, flags and version tag); the
//   function objects point at it without a reference, as for every static
//   type.
// - The module definition, its slots and its empty method table
//   (pyxll_module.cpp): static; PyModuleDef_Init writes the definition's
//   object head and index at every PyInit_pyxll, and the module object
//   points at it (PyModule_GetDef), so they outlive every module made from
//   them.
// - From 3.14, the dictionary watcher's id and its count of events
//   (interpreter_api.hpp): plain values; the watcher itself is the
//   interpreter's, claimed once and never cleared.
#pragma once

#include <cstdint>

#include "module/owned_ref.hpp"
#include "module/source_file.hpp"

// Every string of the shared machinery (the module body and the import), in
// one list that declares the StringConstants fields and fills the string
// table: X(field, text, interned). Each entry point's strings are its
// record's (entry_point.hpp).
#define MOSSGROVE_STRINGS(X)                                                                       \
    X(os, "os", true)                                                                              \
    X(module_name, module_name_text, true)                                                         \
    X(source_path, source_path_text, false)                                                        \
    X(dunder_spec, "__spec__", true)                                                               \
    X(dunder_builtins, "__builtins__", true)                                                       \
    X(initializing, "_initializing", true)

// The strings the module's code uses, made once by build_string_table.
struct StringConstants {
#define MOSSGROVE_STRING_FIELD(field, text, interned) PyObject* field;
    MOSSGROVE_STRINGS(MOSSGROVE_STRING_FIELD)
#undef MOSSGROVE_STRING_FIELD
};

// Each PyObject* holds a reference of its own (an owned reference).
struct ModuleState {
    // The interpreter that owns the module: its ID, -1 until the first create
    // step, and whether it has been finalised (set by an exit hook). A
    // restarted interpreter gets the first one's IDs again, so the ID alone
    // cannot tell the two apart.
    std::int64_t interpreter_id = -1;
    bool interpreter_finalised = false;
    // The module that the exec step adopted at its start, or null; cleared
    // when that exec step fails.
    PyObject* recorded_module = nullptr;
    PyObject* module_dictionary = nullptr;
    PyObject* builtins_module = nullptr;
    PyObject* empty_tuple = nullptr;
    StringConstants strings = {};
};

extern ModuleState module_state;

// Stores value in a state field, releasing whatever an earlier, failed exec
// step left there. Returns 0, or -1 when value is null (its failure's
// exception set), leaving the field as it was.
[[nodiscard]] inline int store_state_field(PyObject*& field, OwnedRef value)
{
    if (!value) {
        return -1;
    }
    PyObject* previous = field;
    field = value.release();
    Py_XDECREF(previous);
    return 0;
}
