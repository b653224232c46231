// modules(): the package modules that the host loads at start-up.
#include "entry_points/entry_points.hpp"

namespace {

PyObject* modules(PyObject* self, PyObject* unused);

// Its strings, X(index, text, interned): its name, then its texts, the
// names of the modules in the order the host loads them.
#define FUNCTION_STRINGS(X)                                                                        \
    X(name, "modules", true)                                                                       \
    X(data, "mossgrove.data", false)                                                               \
    X(optimize, "mossgrove.optimize", false)                                                       \
    X(params, "mossgrove.params", false)                                                           \
    X(plot, "mossgrove.plot", false)                                                               \
    X(risk, "mossgrove.risk", false)

namespace strings {
enum Index : int { FUNCTION_STRINGS(MOSSGROVE_STRING_INDEX) count };
constexpr Index first_module = data;
}  // namespace strings

// The function's facts. Its lines are those of the module's source, which
// the plain-Python twin keeps statement for statement.
constexpr EntryPointFacts<strings::count, 0> modules_facts = {
    modules,
    "Returns the modules that PyXLL should load on startup.",
    21,  // def modules():
    0,   // no local names
    {{FUNCTION_STRINGS(MOSSGROVE_STRING_FACT)}},
    {},
    nullptr,
};

#undef FUNCTION_STRINGS

namespace source_line {

constexpr std::int32_t modules_return = 23;  //     return [...five names...]

}  // namespace source_line

EntryPointRecord<&modules_facts> modules_record;

}  // namespace

// NOLINTNEXTLINE(misc-use-internal-linkage): the build's list of entry points names it.
EntryPoint modules_entry_point = entry_point_of(modules_record);

namespace {

PyObject* modules(PyObject* /*self*/, PyObject* /*unused*/)
{
    constexpr Py_ssize_t name_count = strings::count - strings::first_module;
    OwnedRef names = OwnedRef::steal(PyList_New(name_count));
    if (!names) {
        add_entry_point_traceback_entry(modules_entry_point, source_line::modules_return);
        return nullptr;
    }
    PyObject* const* made_names = &modules_record.strings.items[strings::first_module];  // borrowed
    for (Py_ssize_t position = 0; position < name_count; ++position) {
        Py_INCREF(made_names[position]);
        PyList_SET_ITEM(names.get(), position, made_names[position]);
    }
    return names.release();
}

}  // namespace
