// modules(): the package modules that the host loads at start-up.
// Its facts (modules.toml) come from the build: modules_facts.hpp declares
// the body below and defines its record and modules_entry_point.
#include "entry_points/modules_facts.hpp"

namespace {

PyObject* modules(PyObject* /*self*/, PyObject* /*unused*/)
{
    // The module names, in the order the host loads them.
    constexpr Py_ssize_t name_count = returned::count;
    OwnedRef names = OwnedRef::steal(PyList_New(name_count));
    if (!names) {
        add_entry_point_traceback_entry(modules_entry_point, source_line::modules_return);
        return nullptr;
    }
    PyObject* const* made_names = &modules_record.strings.items[returned::first];  // borrowed
    for (Py_ssize_t position = 0; position < name_count; ++position) {
        Py_INCREF(made_names[position]);
        PyList_SET_ITEM(names.get(), position, made_names[position]);
    }
    return names.release();
}

}  // namespace
