#include "constants.hpp"

#include "module_state.hpp"
#include "owned_ref.hpp"

PyObject* new_code_object(int argument_count, int local_count, PyObject* local_names,
                          PyObject* file_name, PyObject* name, int first_line)
{
    OwnedRef exception_table = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!exception_table) {
        return nullptr;
    }
    PyObject* empty_tuple = module_state.empty_tuple;  // borrowed
    PyObject* empty_bytes = module_state.empty_bytes;  // borrowed
    return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argument_count, 0, 0, local_count, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes,
        empty_tuple, empty_tuple, local_names, empty_tuple, empty_tuple, file_name, name, name,
        first_line, empty_bytes, exception_table.get()));
}

int build_constants()
{
    const StringConstants& strings = module_state.strings;

    PyObject* none_triple = PyTuple_Pack(3, Py_None, Py_None, Py_None);
    if (none_triple == nullptr) {
        return -1;
    }
    store_state_field(module_state.none_triple, none_triple);

    PyObject* modules_code = new_code_object(0, 0, module_state.empty_tuple, strings.source_path,
                                             strings.modules, 21);
    if (modules_code == nullptr) {
        return -1;
    }
    store_state_field(module_state.modules_code, modules_code);

    PyObject* ribbon_varnames = PyTuple_Pack(3, strings.ribbon_file, strings.fh, strings.ribbon_xml);
    if (ribbon_varnames == nullptr) {
        return -1;
    }
    store_state_field(module_state.ribbon_varnames, ribbon_varnames);

    PyObject* ribbon_code = new_code_object(0, 3, module_state.ribbon_varnames,
                                            strings.source_path, strings.ribbon, 32);
    if (ribbon_code == nullptr) {
        return -1;
    }
    store_state_field(module_state.ribbon_code, ribbon_code);
    return 0;
}
