#include "module/import_module.hpp"

#include "module/module_state.hpp"
#include "module/name_resolution.hpp"
#include "module/owned_ref.hpp"

namespace {

// True when the module's spec says it is still being initialised; any doubt
// (no spec, no flag, a failing read) counts as finished.
bool is_initializing(PyObject* module)
{
    const StringConstants& strings = module_state.strings;
    OwnedRef spec = get_attribute_quiet(module, strings.dunder_spec);
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    OwnedRef flag = get_attribute_quiet(spec.get(), strings.initializing);
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const int truth = PyObject_IsTrue(flag.get());
    if (truth <= 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

OwnedRef import_module(PyObject* name)
{
    OwnedRef module = OwnedRef::steal(PyImport_GetModule(name));
    // None in the module table blocks the import; the import system raises
    // the error for it, as for an import statement.
    if (module && module.get() != Py_None) {
        if (!is_initializing(module.get())) {
            return module;
        }
        module.reset();
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
    }
    OwnedRef locals = OwnedRef::steal(PyDict_New());
    if (!locals) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyImport_ImportModuleLevelObject(name, module_state.module_dictionary,
                                                            locals.get(), nullptr, 0));
}
