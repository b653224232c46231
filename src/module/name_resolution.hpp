// Named reads for the module's code: global names (the module dictionary,
// then the builtins module, then NameError) and attributes of modules, each
// through a cache at its place in the code.
//
// A site's hit, its dictionary unchanged and the name found at its last
// search, is tested inline in the reads below, the cost of nearly every read.
// The rest, the searches through a site and the builtins' read, lives in
// name_resolution.cpp, which calls nothing of this header's inline code: the
// calls run one way, from the inline reads below into it. The searches lend
// what they find; the reads take their reference inline, so that handing out
// an OwnedRef costs a call nothing.
#pragma once

#include "module/interpreter_api.hpp"
#include "module/module_state.hpp"
#include "module/owned_ref.hpp"

// One per place in the code that reads a name. While the dictionary read
// there is unchanged since the site's last search (interpreter_api.hpp's
// stamp), that search's result still holds, so it is returned without a
// search.
struct NameCacheSite {
    DictionaryStamp stamp;   // zeroed: matches no dictionary
    PyObject* cached_value;  // borrowed from the dictionary; null if the name was absent
};

// The value site holds for dictionary while it is unchanged since the site's
// last search, borrowed; null when the site must search, or the name was
// absent there: the out-of-line reads decide both.
inline PyObject* site_hit(const NameCacheSite& site, PyObject* dictionary)
{
    return stamp_is_current(site.stamp, dictionary) ? site.cached_value : nullptr;
}

// name in the module dictionary, through site; null when it is absent, with
// an exception set if a comparison of keys failed.
BorrowedRef find_module_global(PyObject* name, NameCacheSite& site);

// name in the dictionary of object when object is a module (of the module
// type itself) whose type has no attribute name, through site; null, with no
// exception pending, when the ordinary read has to decide.
BorrowedRef find_module_attribute(PyObject* object, PyObject* name, NameCacheSite& site);

// The attribute name of the builtins module, or NameError. New reference,
// or null with an exception set.
OwnedRef lookup_builtin(PyObject* name);

// name: an interned string with its hash computed. New reference, or null
// with an exception set.
inline OwnedRef lookup_module_global(PyObject* name, NameCacheSite& site)
{
    PyObject* const hit = site_hit(site, module_state.module_dictionary);
    if (hit != nullptr) {
        return OwnedRef::new_reference(hit);
    }
    BorrowedRef value = find_module_global(name, site);
    if (value != nullptr) {
        return OwnedRef::new_reference(value);
    }
    if (PyErr_Occurred()) {
        return OwnedRef();
    }
    return lookup_builtin(name);
}

// The type's attribute read. Not PyObject_GetAttr: the interpreter's adds
// the object and the name to an AttributeError, which the module's reads do
// not. New reference, or null with an exception set.
inline OwnedRef get_attribute(PyObject* object, PyObject* name)
{
    getattrofunc getattro = Py_TYPE(object)->tp_getattro;
    return OwnedRef::steal(getattro != nullptr ? getattro(object, name)
                                               : PyObject_GetAttr(object, name));
}

// The ordinary attribute read, through site when object is a module (of the
// module type itself). name: an interned string with its hash computed. New
// reference, or null with an exception set.
inline OwnedRef get_attribute_at(PyObject* object, PyObject* name, NameCacheSite& site)
{
    // A hit needs no test of the module type's own attributes: the site
    // found none at its search, and the type is immutable. A module that
    // the collector has cleared has no dictionary.
    if (Py_IS_TYPE(object, &PyModule_Type)) {
        PyObject* const dictionary = PyModule_GetDict(object);
        PyObject* const hit = dictionary != nullptr ? site_hit(site, dictionary) : nullptr;
        if (hit != nullptr) {
            return OwnedRef::new_reference(hit);
        }
    }
    BorrowedRef value = find_module_attribute(object, name, site);
    if (value != nullptr) {
        return OwnedRef::new_reference(value);
    }
    return get_attribute(object, name);
}

// The attribute name of object; a missing attribute gives null with no
// exception pending; any other failure gives null with the exception set.
inline OwnedRef get_attribute_quiet(PyObject* object, PyObject* name)
{
    // The interpreter's optional read: the generic read without raising,
    // else the type's read with AttributeError cleared.
    PyObject* value = nullptr;
    (void)PyObject_GetOptionalAttr(object, name, &value);
    return OwnedRef::steal(value);
}
