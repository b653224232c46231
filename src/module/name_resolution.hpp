// Global-name resolution for the module's code: the module dictionary, then
// the builtins module, then NameError.
#pragma once

#include <cstdint>

#include "python.hpp"

// One per place in the code that reads a global name. While the module
// dictionary keeps the version tag seen at the site's last search, the value
// found then is still bound there, so it is returned without a search.
struct GlobalLookupSite {
    std::uint64_t dict_version;  // 0 matches no dictionary
    PyObject* cached_value;      // borrowed from the dictionary; null if the name was absent
};

// The dictionary's version tag: every change of the dictionary gives it a new
// value, never used by any dictionary before, so an unchanged tag means an
// unchanged dictionary.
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
PyObject* lookup_module_global(PyObject* name, GlobalLookupSite& site);

// The attribute name of the builtins module, or NameError. New reference,
// or null with an exception set.
PyObject* lookup_builtin(PyObject* name);

// The attribute name of object; a missing attribute gives null with no
// exception pending; any other failure gives null with the exception set.
PyObject* get_attribute_quiet(PyObject* object, PyObject* name);
