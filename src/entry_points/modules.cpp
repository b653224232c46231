// modules(): the package modules that the host loads at start-up.
#include "entry_points/entry_points.hpp"

namespace {

PyObject* modules(PyObject* self, PyObject* unused);

// The function's facts. Its lines are those of the module's source, which
// the plain-Python twin keeps statement for statement.
constexpr EntryPointFacts modules_facts = {
    {"modules", modules, METH_NOARGS, "Returns the modules that PyXLL should load on startup."},
    21,  // def modules():
    {},
    // The names, in the order the host loads them.
    {"mossgrove.data", "mossgrove.optimize", "mossgrove.params", "mossgrove.plot",
     "mossgrove.risk"},
};

namespace source_line {

constexpr std::int32_t modules_return = 23;  //     return [...five names...]

}  // namespace source_line

}  // namespace

EntryPoint modules_entry_point = define_entry_point<&modules_facts>();

namespace {

PyObject* modules(PyObject* /*self*/, PyObject* /*unused*/)
{
    constexpr Py_ssize_t name_count = text_count(modules_facts);
    OwnedRef names = OwnedRef::steal(PyList_New(name_count));
    if (!names) {
        add_entry_point_traceback_entry(modules_entry_point, source_line::modules_return);
        return nullptr;
    }
    PyObject* const* made_names = modules_entry_point.made.texts;  // borrowed
    for (Py_ssize_t position = 0; position < name_count; ++position) {
        Py_INCREF(made_names[position]);
        PyList_SET_ITEM(names.get(), position, made_names[position]);
    }
    return names.release();
}

}  // namespace
