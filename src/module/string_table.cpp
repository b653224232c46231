// The module's strings: made once at import so that no call of an entry
// point creates a string or computes a hash.
#include "module/string_table.hpp"

#include "module/module_state.hpp"

namespace {

struct StringTableEntry {
    PyObject* StringConstants::*target;
    const char* text;
    Py_ssize_t size_with_nul;
    bool interned;
};

#define MOSSGROVE_STRING_ENTRY(field, text, interned) \
    {&StringConstants::field, text, sizeof(text), interned},

const StringTableEntry string_table[] = {MOSSGROVE_STRINGS(MOSSGROVE_STRING_ENTRY)};

#undef MOSSGROVE_STRING_ENTRY

static_assert(sizeof(string_table) / sizeof(string_table[0]) ==
                  sizeof(StringConstants) / sizeof(PyObject*),
              "every field of StringConstants has its row in the string table");

}  // namespace

int build_string_table()
{
    for (const StringTableEntry& entry : string_table) {
        OwnedRef text = OwnedRef::steal(
            entry.interned ? PyUnicode_InternFromString(entry.text)
                           : PyUnicode_FromStringAndSize(entry.text, entry.size_with_nul - 1));
        PyObject* made = text.get();  // borrowed from the state field once stored
        if (store_state_field(module_state.strings.*entry.target, std::move(text)) < 0) {
            return -1;
        }
        // A str caches its hash, so every later look-up by it skips hashing.
        if (PyObject_Hash(made) == -1) {
            return -1;
        }
    }
    return 0;
}
