#include "module/name_resolution.hpp"

#include "module/module_state.hpp"

namespace {

// The hit/miss of every named read: the value of name in dictionary
// (borrowed), or null when it is absent (with an exception set if a
// comparison of keys failed), searched only when the dictionary changed
// since the site's last search.
PyObject* find_through_site(PyObject* dictionary, PyObject* name, NameCacheSite& site)
{
    const std::uint64_t version = dict_version_tag(dictionary);
    if (version != site.dict_version) {
        site.cached_value =
            _PyDict_GetItem_KnownHash(dictionary, name, precomputed_hash(name));  // borrowed
        site.dict_version = version;
    }
    return site.cached_value;
}

}  // namespace

PyObject* get_attribute(PyObject* object, PyObject* name)
{
    getattrofunc getattro = Py_TYPE(object)->tp_getattro;
    return getattro != nullptr ? getattro(object, name) : PyObject_GetAttr(object, name);
}

PyObject* get_attribute_quiet(PyObject* object, PyObject* name)
{
    // 3.11's optional read: the generic read without raising, else the
    // type's read with AttributeError cleared.
    PyObject* value = nullptr;
    (void)_PyObject_LookupAttr(object, name, &value);
    return value;
}

PyObject* lookup_builtin(PyObject* name)
{
    PyObject* value = get_attribute_quiet(module_state.builtins_module, name);
    if (value == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

PyObject* lookup_module_global(PyObject* name, NameCacheSite& site)
{
    PyObject* value = find_through_site(module_state.module_dictionary, name, site);  // borrowed
    if (value != nullptr) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return lookup_builtin(name);
}

PyObject* get_attribute_at(PyObject* object, PyObject* name, NameCacheSite& site)
{
    PyObject* dictionary = Py_IS_TYPE(object, &PyModule_Type) ? PyModule_GetDict(object) : nullptr;
    // The module type's read: a descriptor of the type first, then the
    // dictionary's entry, then __getattr__. The module type is immutable, so
    // a name it lacked at the site's last search it still lacks.
    if (dictionary != nullptr
        && (dict_version_tag(dictionary) == site.dict_version
            || _PyType_Lookup(&PyModule_Type, name) == nullptr)) {
        PyObject* value = find_through_site(dictionary, name, site);  // borrowed
        if (value != nullptr) {
            Py_INCREF(value);
            return value;
        }
        // Absent, or a key of the dictionary failed the comparison: the
        // ordinary read decides (and raises what it raises).
        PyErr_Clear();
    }
    return get_attribute(object, name);
}
