// The module's process-wide state, and the rule it lives by.
//
// Everything the module keeps from one call to the next belongs to the one
// interpreter that first ran its create step, lives until the process ends
// and is never freed: once that interpreter is finalised nothing of it may be
// touched, and every later import is refused (interpreter_checks). It is
// written only under the interpreter lock: by the create and exec steps, and
// afterwards by the caches alone. A failed exec step leaves what it made; the
// next import releases and refills each field (store_state_field).
//
// ModuleState holds it, but for what lives beside the code that alone reads
// it: each entry point's record (its facts and what is made from them: its
// strings, the builtins it captured, its constants, its cache sites, its code
// and function objects, in its file of entry_points/), the code objects of
// traceback entries (code_object_cache.hpp) and the function type
// (function_type.cpp, a static type). All of them hold their references in
// raw pointers, never in an OwnedRef: a static OwnedRef would release its
// object when the process exits, after the interpreter has gone.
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

// Each PyObject* holds a reference of its own.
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
