#include "module/constants.hpp"

#include "module/module_state.hpp"

namespace {

// A code object with no instructions that describes a function to
// introspection. local_names, file_name and name are borrowed.
OwnedRef new_code_object(int argument_count, int local_count, PyObject* local_names,
                         PyObject* file_name, PyObject* name, int first_line)
{
    OwnedRef exception_table = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!exception_table) {
        return OwnedRef();
    }
    PyObject* empty_tuple = module_state.empty_tuple;  // borrowed
    PyObject* empty_bytes = module_state.empty_bytes;  // borrowed
    return OwnedRef::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argument_count, 0, 0, local_count, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes,
        empty_tuple, empty_tuple, local_names, empty_tuple, empty_tuple, file_name, name, name,
        first_line, empty_bytes, exception_table.get())));
}

}  // namespace

int build_constants()
{
    const StringConstants& strings = module_state.strings;
    if (store_state_field(module_state.none_triple,
                          OwnedRef::steal(PyTuple_Pack(3, Py_None, Py_None, Py_None))) < 0 ||
        store_state_field(module_state.modules_code,
                          new_code_object(0, 0, module_state.empty_tuple, strings.source_path,
                                          strings.modules, source_line::def_modules)) < 0 ||
        store_state_field(module_state.ribbon_varnames,
                          OwnedRef::steal(PyTuple_Pack(3, strings.ribbon_file, strings.fh,
                                                       strings.ribbon_xml))) < 0 ||
        store_state_field(module_state.ribbon_code,
                          new_code_object(0, 3, module_state.ribbon_varnames, strings.source_path,
                                          strings.ribbon, source_line::def_ribbon)) < 0) {
        return -1;
    }
    return 0;
}
