// modules(): the package modules that the host loads at start-up.
#include "entry_points/entry_points.hpp"

#include "module/module_state.hpp"
#include "module/traceback_entries.hpp"

namespace {

PyObject* modules(PyObject* /*self*/, PyObject* /*unused*/)
{
    constexpr Py_ssize_t name_count = 5;
    OwnedRef names = OwnedRef::steal(PyList_New(name_count));
    if (!names) {
        add_traceback_entry(modules_function_name, source_line::modules_return, source_path_text);
        return nullptr;
    }
    const StringConstants& strings = module_state.strings;
    PyObject* const ordered_names[name_count] = {
        strings.data_module, strings.optimize_module, strings.params_module,
        strings.plot_module, strings.risk_module,
    };
    for (Py_ssize_t position = 0; position < name_count; ++position) {
        Py_INCREF(ordered_names[position]);
        PyList_SET_ITEM(names.get(), position, ordered_names[position]);
    }
    return names.release();
}

}  // namespace

PyMethodDef modules_method_record = {
    "modules",
    modules,
    METH_NOARGS,
    "Returns the modules that PyXLL should load on startup.",
};
