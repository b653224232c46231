// Named reads for the module's code: global names (the module dictionary,
// then the builtins module, then NameError) and attributes of modules, each
// through a cache at its place in the code.
#pragma once

#include <cstdint>

#include "module/python.hpp"

// One per place in the code that reads a name. While the dictionary read
// there keeps the version tag seen at the site's last search, that search's
// result still holds, so it is returned without a search.
struct NameCacheSite {
    std::uint64_t dict_version;  // 0 matches no dictionary
    PyObject* cached_value;      // borrowed from the dictionary; null if the name was absent
};

// The dictionary's version tag. In 3.11 every change of a dictionary gives it
// a new value, never used by any dictionary before, so an unchanged tag
// means an unchanged dictionary (later versions drop this guarantee).
inline std::uint64_t dict_version_tag(PyObject* dictionary)
{
    return reinterpret_cast<PyDictObject*>(dictionary)->ma_version_tag;
}

// The hash that a string of the string table carries from the exec step.
inline Py_hash_t precomputed_hash(PyObject* name)
{
    return reinterpret_cast<PyASCIIObject*>(name)->hash;
}

// name: an interned string with its hash computed. New reference, or null
// with an exception set.
PyObject* lookup_module_global(PyObject* name, NameCacheSite& site);

// The attribute name of the builtins module, or NameError. New reference,
// or null with an exception set.
PyObject* lookup_builtin(PyObject* name);

// The type's attribute read. Not PyObject_GetAttr: 3.11's adds the object
// and the name to an AttributeError, which the module's reads do not. New
// reference, or null with an exception set.
PyObject* get_attribute(PyObject* object, PyObject* name);

// The ordinary attribute read, through site when object is a module (of the
// module type itself). name: an interned string with its hash computed. New
// reference, or null with an exception set.
PyObject* get_attribute_at(PyObject* object, PyObject* name, NameCacheSite& site);

// The attribute name of object; a missing attribute gives null with no
// exception pending; any other failure gives null with the exception set.
PyObject* get_attribute_quiet(PyObject* object, PyObject* name);
