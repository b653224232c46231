// The module's definition and its import, above both the shared machinery
// (module/) and the entry points (entry_points/): the create step makes the
// module object from the import spec, the exec step fills the process-wide
// state and runs the module body, which binds the entry points.
#include "entry_points/entry_points.hpp"
#include "module/function_type.hpp"
#include "module/import_module.hpp"
#include "module/interpreter_api.hpp"
#include "module/interpreter_checks.hpp"
#include "module/module_state.hpp"
#include "module/pending_exception.hpp"
#include "module/string_table.hpp"
#include "module/traceback_entries.hpp"

namespace {

// The lines of the module body's own statements (each function's lines live
// in its file of entry_points/).
namespace source_line {

constexpr std::int32_t module_start = 1;  // the module's set-up before its first statement
constexpr std::int32_t import_os = 14;    // import os

}  // namespace source_line

// Copies one attribute of the import spec into the module dictionary. A
// missing attribute is skipped; so is None where none_is_stored is false.
// Returns 0, or -1 with an exception set.
[[nodiscard]] int copy_spec_attribute(PyObject* spec, PyObject* dictionary, const char* attribute,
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
    if (module_state.recorded_module != nullptr) {
        release_module_state_marker(module_state.recorded_module);
        Py_INCREF(module_state.recorded_module);
        return module_state.recorded_module;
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
    if (dictionary == nullptr
        || copy_spec_attribute(spec, dictionary, "loader", "__loader__", true) < 0
        || copy_spec_attribute(spec, dictionary, "origin", "__file__", true) < 0
        || copy_spec_attribute(spec, dictionary, "parent", "__package__", true) < 0
        || copy_spec_attribute(spec, dictionary, "submodule_search_locations", "__path__", false)
               < 0) {
        return nullptr;
    }
    return module.release();
}

// Exec steps that report no traceback entry when they fail: the state
// record, the builtins, the version test, the function type and the strings.
[[nodiscard]] int prepare_module_state(PyObject* module)
{
    PyObject* dictionary = PyModule_GetDict(module);  // borrowed
    if (dictionary == nullptr
        || store_state_field(module_state.module_dictionary, OwnedRef::new_reference(dictionary))
               < 0) {
        return -1;
    }
    if (store_state_field(module_state.builtins_module,
                          OwnedRef::steal(PyImport_AddModuleRef("builtins")))
            < 0
        || PyObject_SetAttrString(module, "__builtins__", module_state.builtins_module) < 0) {
        return -1;
    }
    if (check_interpreter_version(Py_Version) < 0
        || store_state_field(module_state.empty_tuple, OwnedRef::steal(PyTuple_New(0))) < 0
        || ready_function_type() < 0 || build_string_table() < 0) {
        return -1;
    }
    start_dictionary_change_detection();
    for (EntryPoint* entry_point : entry_points) {
        if (build_entry_point_strings(*entry_point) < 0) {
            return -1;
        }
    }
    return 0;
}

// The builtins the functions capture, their constants and their code
// objects: reported at the module's first line.
[[nodiscard]] int build_entry_point_objects()
{
    for (EntryPoint* entry_point : entry_points) {
        if (capture_entry_point_builtins(*entry_point) < 0) {
            return -1;
        }
    }
    for (EntryPoint* entry_point : entry_points) {
        if (build_entry_point_constants(*entry_point) < 0) {
            return -1;
        }
    }
    for (EntryPoint* entry_point : entry_points) {
        if (build_entry_point_code(*entry_point) < 0) {
            return -1;
        }
    }
    return 0;
}

// Enters the module in the module table under its full name unless that key
// is taken. registered_here tells whether this call made the entry.
[[nodiscard]] int register_module(PyObject* module, bool& registered_here)
{
    PyObject* module_table = PyImport_GetModuleDict();  // borrowed
    if (module_table == nullptr) {
        return -1;
    }
    PyObject* entry = nullptr;
    const int found = PyDict_GetItemStringRef(module_table, module_name_text, &entry);
    Py_XDECREF(entry);
    if (found != 0) {
        return found < 0 ? -1 : 0;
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
    PyObject* entry = nullptr;
    if (module_table != nullptr
        && PyDict_GetItemStringRef(module_table, module_name_text, &entry) > 0 && entry == module) {
        (void)PyDict_DelItemString(module_table, module_name_text);
    }
    Py_XDECREF(entry);
    PyErr_Clear();
    reported.restore();
}

// Binds value (null after a failure, with its exception set) under name in
// the module dictionary, which then holds the only reference. Returns 0, or -1.
[[nodiscard]] int bind_global(PyObject* name, OwnedRef value)
{
    if (!value) {
        return -1;
    }
    return PyDict_SetItem(module_state.module_dictionary, name, value.get());
}

void add_module_body_traceback_entry(std::int32_t source_line)
{
    add_traceback_entry(module_body_function_name, source_line, source_path_text);
}

// The module body: import os, then the def statement of each entry point. Returns 0, or -1
// with the exception set and the failing statement's traceback entry added.
[[nodiscard]] int run_module_body()
{
    const StringConstants& strings = module_state.strings;
    if (bind_global(strings.os, import_module(strings.os)) < 0) {
        add_module_body_traceback_entry(source_line::import_os);
        return -1;
    }
    for (EntryPoint* entry_point : entry_points) {
        PyObject* name = entry_point->strings[0];  // borrowed
        if (bind_global(name, new_function_object(&entry_point->method, name, strings.module_name,
                                                  module_state.module_dictionary, entry_point->code,
                                                  entry_point->profiled_as))
            < 0) {
            add_module_body_traceback_entry(entry_point->first_line);
            return -1;
        }
    }
    return 0;
}

// Called with the failure's exception set (and its traceback entry, if any, added).
[[nodiscard]] int fail_exec(PyObject* module, bool registered_here)
{
    if (registered_here) {
        unregister_module(module);
    }
    Py_CLEAR(module_state.recorded_module);
    return -1;
}

int exec_module(PyObject* module)
{
    if (module_state.recorded_module != nullptr) {
        // A re-import after the module left the module table: the create step
        // handed back the recorded module, whose body has run. (A reload never
        // comes here: the interpreter skips the exec step of a module that
        // has state.)
        if (module_state.recorded_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pyxll' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    Py_INCREF(module);
    module_state.recorded_module = module;

    bool registered_here = false;
    if (prepare_module_state(module) < 0) {
        return fail_exec(module, registered_here);
    }
    if (register_module(module, registered_here) < 0 || build_entry_point_objects() < 0) {
        add_module_body_traceback_entry(source_line::module_start);
        return fail_exec(module, registered_here);
    }
    if (run_module_body() < 0) {
        return fail_exec(module, registered_here);
    }
    return 0;
}

PyMethodDef no_module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // The slots of the version built for: interpreter_api.hpp.
    MOSSGROVE_VERSION_MODULE_SLOTS{0, nullptr},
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
