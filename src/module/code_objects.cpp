#include "module/code_objects.hpp"

#include "module/interpreter_api.hpp"
#include "module/module_state.hpp"

namespace {

// The interpreter's own empty body (interpreter_api.hpp) needs one slot of
// the value stack, for the AssertionError it raises.
constexpr int empty_code_body_stack_size = 1;

// One entry of the location table (PEP 657's, the same in 3.11 to 3.15):
// every code unit of the body, line offset 0 (the first line), no column
// information (entry kind 13).
static_assert(empty_code_body_units >= 1 && empty_code_body_units <= 8,
              "one entry of the location table covers 1 to 8 code units");
// clang-format off
constexpr char first_line_table[] = {
    static_cast<char>(0x80 | (13 << 3) | (empty_code_body_units - 1)), 0,
};
// clang-format on

}  // namespace

OwnedRef new_code_object(int argument_count, int local_count, PyObject* local_names,
                         PyObject* file_name, PyObject* name, int first_line)
{
    OwnedRef exception_table = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    OwnedRef body =
        OwnedRef::steal(PyBytes_FromStringAndSize(empty_code_body, sizeof(empty_code_body)));
    OwnedRef line_table =
        OwnedRef::steal(PyBytes_FromStringAndSize(first_line_table, sizeof(first_line_table)));
    if (!exception_table || !body || !line_table) {
        return OwnedRef();
    }
    PyObject* empty_tuple = module_state.empty_tuple;  // borrowed
    // NOLINTNEXTLINE(readability-suspicious-call-argument): the name is the qualified name too.
    return OwnedRef::steal(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        argument_count, 0, 0, local_count, empty_code_body_stack_size, CO_OPTIMIZED | CO_NEWLOCALS,
        body.get(), empty_tuple, empty_tuple, local_names, empty_tuple, empty_tuple, file_name,
        name, name, first_line, line_table.get(), exception_table.get())));
}
