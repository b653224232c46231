// The module's definition and its import: the create step makes the module
// object from the import spec, the exec step fills the process-wide state
// and runs the module body.
#include "../entry_points/entry_points.hpp"
#include "constants.hpp"
#include "function_type.hpp"
#include "import_module.hpp"
#include "interpreter_checks.hpp"
#include "module_state.hpp"
#include "owned_ref.hpp"
#include "pending_exception.hpp"
#include "string_table.hpp"
#include "traceback_entries.hpp"
#include "name_resolution.hpp"

namespace {

// Copies one attribute of the import spec into the module dictionary. A
// missing attribute is skipped; so is None where none_is_stored is false.
// Returns 0, or -1 with an exception set.
int copy_spec_attribute(PyObject* spec, PyObject* dictionary, const char* attribute,
                        const char* key, bool none_is_stored)
{
    OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (value.get() == Py_None && !none_is_stored) {
        return 0;
    }
    return PyDict_SetItemString(dictionary, key, value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*definition*/)
{
    if (check_single_interpreter() < 0) {
        return nullptr;
    }
    // Once the module is ready, every import of this process yields that object.
    if (recorded_module != nullptr) {
        // The interpreter drops the state marker that its exec of the module
        // allocated when it adopts the object again, and allocates a new one;
        // freed here, a re-import after the module left the module table
        // leaks nothing.
        PyMem_Free(PyModule_GetState(recorded_module));
        Py_INCREF(recorded_module);
        return recorded_module;
    }
    OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    OwnedRef module = OwnedRef::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module) {
        return nullptr;
    }
    PyObject* dictionary = PyModule_GetDict(module.get());  // borrowed
    if (dictionary == nullptr ||
        copy_spec_attribute(spec, dictionary, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dictionary, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dictionary, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dictionary, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// Exec steps that report no traceback entry when they fail: the state
// record, the builtins, the version test, the function type and the strings.
int prepare_module_state(PyObject* module)
{
    PyObject* dictionary = PyModule_GetDict(module);  // borrowed
    if (dictionary == nullptr) {
        return -1;
    }
    Py_INCREF(dictionary);
    store_state_field(module_state.module_dictionary, dictionary);

    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr) {
        return -1;
    }
    Py_INCREF(builtins);
    store_state_field(module_state.builtins_module, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) {
        return -1;
    }

    if (check_interpreter_version(Py_Version) < 0) {
        return -1;
    }

    PyObject* empty_tuple = PyTuple_New(0);
    if (empty_tuple == nullptr) {
        return -1;
    }
    store_state_field(module_state.empty_tuple, empty_tuple);
    PyObject* empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    if (empty_bytes == nullptr) {
        return -1;
    }
    store_state_field(module_state.empty_bytes, empty_bytes);

    PyTypeObject* function_type = ready_function_type();
    if (function_type == nullptr) {
        return -1;
    }
    Py_XSETREF(module_state.function_type, function_type);

    return build_string_table();
}

// Enters the module in the module table under its full name unless that key
// is taken. registered_here tells whether this call made the entry.
int register_module(PyObject* module, bool& registered_here)
{
    PyObject* module_table = PyImport_GetModuleDict();  // borrowed
    if (module_table == nullptr) {
        return -1;
    }
    if (PyDict_GetItemString(module_table, module_name_text) != nullptr) {
        return 0;
    }
    if (PyDict_SetItemString(module_table, module_name_text, module) < 0) {
        return -1;
    }
    registered_here = true;
    return 0;
}

// Undoes register_module after a later exec step failed, so that no
// half-made module stays importable. The pending exception is kept.
void unregister_module(PyObject* module)
{
    PendingException reported = PendingException::fetch();
    PyObject* module_table = PyImport_GetModuleDict();  // borrowed
    if (module_table != nullptr &&
        PyDict_GetItemString(module_table, module_name_text) == module) {
        (void)PyDict_DelItemString(module_table, module_name_text);
    }
    PyErr_Clear();
    reported.restore();
}

int capture_open()
{
    PyObject* open = lookup_builtin(module_state.strings.open);
    if (open == nullptr) {
        return -1;
    }
    store_state_field(cached_open, open);
    return 0;
}

// Binds new_value (a new reference, or null) under name in the module
// dictionary, which then holds the only reference. Returns 0, or -1.
int bind_global(PyObject* name, PyObject* new_value)
{
    OwnedRef value = OwnedRef::steal(new_value);
    if (!value) {
        return -1;
    }
    return PyDict_SetItem(module_state.module_dictionary, name, value.get());
}

// The module body. Returns 0, or the source line of the statement that failed.
int run_module_body()
{
    const StringConstants& strings = module_state.strings;
    PyObject* globals = module_state.module_dictionary;  // borrowed

    // line 14: import os
    if (bind_global(strings.os, import_module(strings.os)) < 0) {
        return 14;
    }
    // line 21: def modules():
    if (bind_global(strings.modules,
                    new_function_object(&modules_method_record, strings.modules,
                                        strings.module_name, globals,
                                        module_state.modules_code)) < 0) {
        return 21;
    }
    // line 32: def ribbon():
    if (bind_global(strings.ribbon,
                    new_function_object(&ribbon_method_record, strings.ribbon,
                                        strings.module_name, globals,
                                        module_state.ribbon_code)) < 0) {
        return 32;
    }
    return 0;
}

constexpr int no_traceback_entry = 0;

int fail_exec(int source_line, PyObject* module, bool registered_here)
{
    if (source_line != no_traceback_entry) {
        add_traceback_entry("init mossgrove.pyxll", source_line, source_path_text);
    }
    if (registered_here) {
        unregister_module(module);
    }
    Py_CLEAR(recorded_module);
    return -1;
}

int exec_module(PyObject* module)
{
    if (recorded_module != nullptr) {
        // A reload, or an import after the module left the module table: done already.
        if (recorded_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pyxll' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    Py_INCREF(module);
    recorded_module = module;

    bool registered_here = false;
    if (prepare_module_state(module) < 0) {
        return fail_exec(no_traceback_entry, module, registered_here);
    }
    if (register_module(module, registered_here) < 0 || capture_open() < 0 ||
        build_constants() < 0) {
        return fail_exec(1, module, registered_here);
    }
    const int failing_line = run_module_body();
    if (failing_line != 0) {
        return fail_exec(failing_line, module, registered_here);
    }
    return 0;
}

PyMethodDef no_module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "pyxll",            // m_name
    nullptr,            // m_doc: the module has no docstring
    0,                  // m_size: all state is process-wide
    no_module_methods,  // m_methods: the exec step binds the functions
    module_slots,       // m_slots
    nullptr,            // m_traverse
    nullptr,            // m_clear
    nullptr,            // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit_pyxll(void)
{
    return PyModuleDef_Init(&module_definition);
}
