#include "module/constants.hpp"

#include <opcode.h>

#include "module/module_state.hpp"

namespace {

// The body of the interpreter's own empty code objects: executed, as a tool
// that clones or runs a function's __code__ may do, it raises AssertionError
// instead of running past the end of its instructions.
// clang-format off: one opcode and its argument a row.
constexpr char assertion_body[] = {
    static_cast<char>(RESUME), 0,
    static_cast<char>(LOAD_ASSERTION_ERROR), 0,
    static_cast<char>(RAISE_VARARGS), 1,
};
// clang-format on
constexpr int assertion_body_stack_size = 1;

// One entry of the 3.11 location table: the three code units above, line
// offset 0 (the first line), no column information (entry kind 13).
// clang-format off
constexpr char first_line_table[] = {
    static_cast<char>(0x80 | (13 << 3) | (3 - 1)), 0,
};
// clang-format on

// A code object that describes a function to introspection; its body, if
// executed, raises AssertionError at first_line. local_names, file_name and
// name are borrowed.
OwnedRef new_code_object(int argument_count, int local_count, PyObject* local_names,
                         PyObject* file_name, PyObject* name, int first_line)
{
    OwnedRef exception_table = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    OwnedRef body =
        OwnedRef::steal(PyBytes_FromStringAndSize(assertion_body, sizeof(assertion_body)));
    OwnedRef line_table =
        OwnedRef::steal(PyBytes_FromStringAndSize(first_line_table, sizeof(first_line_table)));
    if (!exception_table || !body || !line_table) {
        return OwnedRef();
    }
    PyObject* empty_tuple = module_state.empty_tuple;  // borrowed
    return OwnedRef::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argument_count, 0, 0, local_count, assertion_body_stack_size, CO_OPTIMIZED | CO_NEWLOCALS,
        body.get(), empty_tuple, empty_tuple, local_names, empty_tuple, empty_tuple, file_name,
        name, name, first_line, line_table.get(), exception_table.get())));
}

}  // namespace

int build_constants()
{
    const StringConstants& strings = module_state.strings;
    if (store_state_field(module_state.none_triple,
                          OwnedRef::steal(PyTuple_Pack(3, Py_None, Py_None, Py_None)))
            < 0
        || store_state_field(module_state.modules_code,
                             new_code_object(0, 0, module_state.empty_tuple, strings.source_path,
                                             strings.modules, source_line::def_modules))
               < 0
        || store_state_field(module_state.ribbon_varnames,
                             OwnedRef::steal(PyTuple_Pack(3, strings.ribbon_file, strings.fh,
                                                          strings.ribbon_xml)))
               < 0
        || store_state_field(module_state.ribbon_code,
                             new_code_object(0, 3, module_state.ribbon_varnames,
                                             strings.source_path, strings.ribbon,
                                             source_line::def_ribbon))
               < 0) {
        return -1;
    }
    return 0;
}
