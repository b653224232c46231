// modules(): the package modules that the host loads at start-up.
#include "entry_points.hpp"

#include "../module/module_state.hpp"
#include "../module/traceback_entries.hpp"

namespace {

PyObject* modules(PyObject* /*self*/, PyObject* /*unused*/)
{
    PyObject* names = PyList_New(5);
    if (names == nullptr) {
        add_traceback_entry("mossgrove.pyxll.modules", 23, source_path_text);
        return nullptr;
    }
    const StringConstants& strings = module_state.strings;
    PyObject* const ordered_names[5] = {
        strings.data_module, strings.optimize_module, strings.params_module,
        strings.plot_module, strings.risk_module,
    };
    for (Py_ssize_t position = 0; position < 5; ++position) {
        Py_INCREF(ordered_names[position]);
        PyList_SET_ITEM(names, position, ordered_names[position]);
    }
    return names;
}

}  // namespace

PyMethodDef modules_method_record = {
    "modules", modules, METH_NOARGS,
    "Returns the modules that PyXLL should load on startup.",
};
