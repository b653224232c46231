// Named reads for the module's code: global names (the module dictionary,
// then the builtins module, then NameError) and attributes of modules, each
// through a cache at its place in the code.
//
// The searches through a site live in name_resolution.cpp and lend what they
// find; the reads below take their reference inline, so that handing out an
// OwnedRef costs a call nothing.
#pragma once

#include "module/interpreter_api.hpp"
#include "module/owned_ref.hpp"

// One per place in the code that reads a name. While the dictionary read
// there is unchanged since the site's last search (interpreter_api.hpp's
// stamp), that search's result still holds, so it is returned without a
// search.
struct NameCacheSite {
    DictionaryStamp stamp;   // zeroed: matches no dictionary
    PyObject* cached_value;  // borrowed from the dictionary; null if the name was absent
};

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
