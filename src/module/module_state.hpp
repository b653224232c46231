// The module's process-wide state: everything the exec step makes once and
// the entry points read afterwards. It is filled under the interpreter lock
// by the exec step, only read after that, and never freed.
#pragma once

#include <cstdint>

#include "python.hpp"

// The strings the module's code uses, made once by build_string_table.
struct StringConstants {
    PyObject* os;
    PyObject* open;
    PyObject* modules;
    PyObject* ribbon;
    PyObject* ribbon_file;
    PyObject* fh;
    PyObject* ribbon_xml;
    PyObject* module_name;      // "mossgrove.pyxll"
    PyObject* source_path;      // "mossgrove\pyxll"
    PyObject* dunder_spec;      // "__spec__"
    PyObject* initializing;     // "_initializing"
    PyObject* data_module;      // the five names that modules() returns
    PyObject* optimize_module;
    PyObject* params_module;
    PyObject* plot_module;
    PyObject* risk_module;
    PyObject* path;
    PyObject* join;
    PyObject* dirname;
    PyObject* dunder_file;      // "__file__"
    PyObject* read;
    PyObject* dunder_enter;     // "__enter__"
    PyObject* dunder_exit;      // "__exit__"
    PyObject* ribbon_file_name; // "ribbon.xml"
};

// Each field holds a reference of its own.
struct ModuleState {
    PyObject* module_dictionary;
    PyObject* builtins_module;
    PyObject* empty_tuple;
    PyObject* empty_bytes;
    PyTypeObject* function_type;
    StringConstants strings;
    PyObject* none_triple;
    PyObject* ribbon_varnames;
    PyObject* modules_code;
    PyObject* ribbon_code;
};

extern ModuleState module_state;

// ID of the interpreter that first ran the create step; -1 until then.
extern std::int64_t main_interpreter_id;
// The module adopted by a successful exec step (a reference of its own), or null.
extern PyObject* recorded_module;
// The built-in open of import time (a reference of its own).
extern PyObject* cached_open;

// The text file name and function names that traceback entries carry.
constexpr const char source_path_text[] = "mossgrove\\pyxll";
constexpr const char module_name_text[] = "mossgrove.pyxll";

// Stores a new reference in a state field, releasing whatever an earlier,
// failed exec step left there.
inline void store_state_field(PyObject*& field, PyObject* new_reference)
{
    Py_XSETREF(field, new_reference);
}
