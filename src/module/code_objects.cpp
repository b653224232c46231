#include "module/code_objects.hpp"

#include <opcode.h>

#include "module/interpreter_api.hpp"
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

// One entry of the location table (PEP 657's, the same in 3.11 to 3.13):
// the three code units above, line offset 0 (the first line), no column
// information (entry kind 13).
// clang-format off
constexpr char first_line_table[] = {
    static_cast<char>(0x80 | (13 << 3) | (3 - 1)), 0,
};
// clang-format on

}  // namespace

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
    // NOLINTNEXTLINE(readability-suspicious-call-argument): the name is the qualified name too.
    return new_code_with_pos_only_args(
        argument_count, 0, 0, local_count, assertion_body_stack_size, CO_OPTIMIZED | CO_NEWLOCALS,
        body.get(), empty_tuple, empty_tuple, local_names, empty_tuple, empty_tuple, file_name,
        name, name, first_line, line_table.get(), exception_table.get());
}
