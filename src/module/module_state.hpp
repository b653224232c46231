// The module's process-wide state: everything the exec step makes once and
// the entry points read afterwards. The exec step fills it under the
// interpreter lock; a failed exec step leaves what it made, and the next
// import releases and refills each field. After a successful exec step it
// is only read, and it is never freed.
#pragma once

#include <cstdint>

#include "module/owned_ref.hpp"
#include "module/source_file.hpp"

// Every string of the shared machinery and of the entry points' name reads, in one list
// that declares the StringConstants fields and fills the string table:
// X(field, text, interned). An entry point's own name, local names and texts
// are made from its facts (entry_point.hpp).
#define MOSSGROVE_STRINGS(X)                                                                       \
    X(os, "os", true)                                                                              \
    X(open, "open", true)                                                                          \
    X(module_name, module_name_text, true)                                                         \
    X(source_path, source_path_text, false)                                                        \
    X(dunder_spec, "__spec__", true)                                                               \
    X(dunder_builtins, "__builtins__", true)                                                       \
    X(initializing, "_initializing", true)                                                         \
    X(path, "path", true)                                                                          \
    X(join, "join", true)                                                                          \
    X(dirname, "dirname", true)                                                                    \
    X(dunder_file, "__file__", true)                                                               \
    X(read, "read", true)                                                                          \
    X(dunder_enter, "__enter__", true)                                                             \
    X(dunder_exit, "__exit__", true)                                                               \
    X(ribbon_folder, "ribbon", true)                                                               \
    X(ribbon_file_name, "ribbon.xml", false)

// The strings the module's code uses, made once by build_string_table.
struct StringConstants {
#define MOSSGROVE_STRING_FIELD(field, text, interned) PyObject* field;
    MOSSGROVE_STRINGS(MOSSGROVE_STRING_FIELD)
#undef MOSSGROVE_STRING_FIELD
};

// Each field holds a reference of its own.
struct ModuleState {
    PyObject* module_dictionary;
    PyObject* builtins_module;
    PyObject* empty_tuple;
    StringConstants strings;
    PyObject* none_triple;
};

extern ModuleState module_state;

// The built-in open of import time (a reference of its own).
extern PyObject* cached_open;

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
