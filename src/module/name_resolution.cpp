#include "module/name_resolution.hpp"

#include "module/module_state.hpp"

namespace {

// The hash that a string of the string table carries from the exec step.
Py_hash_t precomputed_hash(PyObject* name)
{
    return reinterpret_cast<PyASCIIObject*>(name)->hash;
}

// The hit/miss of every named read: the value of name in dictionary, or null
// when it is absent (with an exception set if a comparison of keys failed),
// searched only when the dictionary changed since the site's last search. The
// stamp is taken before the search, so that a change the search itself makes
// (a key's comparison may run code) is seen at the next read. A search that
// failed is not kept: the next read searches again, and fails again, as the
// interpreter's own reads do; nor is one whose dictionary's changes cannot
// be told.
BorrowedRef find_through_site(PyObject* dictionary, PyObject* name, NameCacheSite& site)
{
    if (stamp_is_current(site.stamp, dictionary)) {
        return BorrowedRef(site.cached_value);  // lent by the dictionary
    }
    DictionaryStamp stamp{};
    const bool kept = take_stamp(stamp, dictionary);
    PyObject* const found = _PyDict_GetItem_KnownHash(dictionary, name, precomputed_hash(name));
    if (found == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    if (kept) {
        site.cached_value = found;
        site.stamp = stamp;
    }
    return BorrowedRef(found);  // lent by the dictionary
}

}  // namespace

BorrowedRef find_module_global(PyObject* name, NameCacheSite& site)
{
    return find_through_site(module_state.module_dictionary, name, site);
}

BorrowedRef find_module_attribute(PyObject* object, PyObject* name, NameCacheSite& site)
{
    PyObject* dictionary = Py_IS_TYPE(object, &PyModule_Type) ? PyModule_GetDict(object) : nullptr;
    // The module type's read: a descriptor of the type first, then the
    // dictionary's entry, then __getattr__. The module type is immutable, so
    // a name it lacked at the site's last search it still lacks.
    if (dictionary == nullptr
        || (!stamp_is_current(site.stamp, dictionary)
            && _PyType_Lookup(&PyModule_Type, name) != nullptr)) {
        return nullptr;
    }
    BorrowedRef value = find_through_site(dictionary, name, site);
    if (value == nullptr) {
        // Absent, or a key of the dictionary failed the comparison: the
        // ordinary read decides (and raises what it raises).
        PyErr_Clear();
    }
    return value;
}

OwnedRef lookup_builtin(PyObject* name)
{
    OwnedRef value = get_attribute_quiet(module_state.builtins_module, name);
    if (!value && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}
