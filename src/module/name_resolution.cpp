#include "name_resolution.hpp"

#include "module_state.hpp"

namespace {

// The interpreter's rule for "except AttributeError": the class itself or
// any subclass.
bool is_attribute_error(PyObject* exception_type)
{
    if (exception_type == PyExc_AttributeError) {
        return true;
    }
    if (PyExceptionClass_Check(exception_type)) {
        return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(exception_type),
                                reinterpret_cast<PyTypeObject*>(PyExc_AttributeError)) != 0;
    }
    return PyErr_GivenExceptionMatches(exception_type, PyExc_AttributeError) != 0;
}

}  // namespace

PyObject* get_attribute_quiet(PyObject* object, PyObject* name)
{
    getattrofunc getattro = Py_TYPE(object)->tp_getattro;
    if (getattro == PyObject_GenericGetAttr) {
        return _PyObject_GenericGetAttrWithDict(object, name, nullptr, 1);
    }
    PyObject* value = getattro != nullptr ? getattro(object, name) : PyObject_GetAttr(object, name);
    if (value != nullptr) {
        return value;
    }
    PyObject* pending_type = PyErr_Occurred();  // borrowed
    if (pending_type != nullptr && is_attribute_error(pending_type)) {
        PyErr_Clear();
    }
    return nullptr;
}

PyObject* lookup_builtin(PyObject* name)
{
    PyObject* value = get_attribute_quiet(module_state.builtins_module, name);
    if (value == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

PyObject* lookup_module_global(PyObject* name, GlobalLookupSite& site)
{
    PyObject* dictionary = module_state.module_dictionary;  // borrowed
    const std::uint64_t version = dict_version_tag(dictionary);
    if (version == site.dict_version) {
        if (site.cached_value != nullptr) {
            Py_INCREF(site.cached_value);
            return site.cached_value;
        }
        return lookup_builtin(name);
    }
    PyObject* value =
        _PyDict_GetItem_KnownHash(dictionary, name, precomputed_hash(name));  // borrowed
    site.dict_version = version;
    site.cached_value = value;
    if (value != nullptr) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return lookup_builtin(name);
}
