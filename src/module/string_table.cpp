// The module's strings: made once at import so that no call of an entry
// point creates a string or computes a hash.
#include "module/string_table.hpp"

#include "module/module_state.hpp"

namespace {

struct StringTableEntry {
    PyObject* StringConstants::* target;
    const char* text;
    Py_ssize_t size_with_nul;
    bool interned;
};

#define MOSSGROVE_STRING_ENTRY(field, text, interned)                                              \
    {&StringConstants::field, text, sizeof(text), interned},

const StringTableEntry string_table[] = {MOSSGROVE_STRINGS(MOSSGROVE_STRING_ENTRY)};

#undef MOSSGROVE_STRING_ENTRY

#define MOSSGROVE_STRING_IS_ASCII(field, text, interned)                                           \
    static_assert(is_ascii(text), "the text of " #field " is ASCII");
MOSSGROVE_STRINGS(MOSSGROVE_STRING_IS_ASCII)
#undef MOSSGROVE_STRING_IS_ASCII

static_assert(sizeof(string_table) / sizeof(string_table[0])
                  == sizeof(StringConstants) / sizeof(PyObject*),
              "every field of StringConstants has its row in the string table");

}  // namespace

OwnedRef make_string(const char* text, Py_ssize_t length, bool interned)
{
    // The texts are ASCII: copied straight into a new str, which skips the
    // UTF-8 decoder that PyUnicode_FromString would run.
    OwnedRef made = OwnedRef::steal(PyUnicode_New(length, 127));
    if (!made) {
        return made;
    }
    Py_UCS1* characters = PyUnicode_1BYTE_DATA(made.get());
    for (Py_ssize_t index = 0; index < length; ++index) {
        characters[index] = static_cast<Py_UCS1>(text[index]);
    }
    if (interned) {
        // Interning computes the hash; it may hand back the interpreter's
        // own copy of the text in place of the new one.
        PyObject* interned_text = made.release();
        PyUnicode_InternInPlace(&interned_text);
        made = OwnedRef::steal(interned_text);
    }
    // A str caches its hash.
    if (PyObject_Hash(made.get()) == -1) {
        made.reset();
    }
    return made;
}

int build_string_table()
{
    for (const StringTableEntry& entry : string_table) {
        if (store_state_field(module_state.strings.*entry.target,
                              make_string(entry.text, entry.size_with_nul - 1, entry.interned))
            < 0) {
            return -1;
        }
    }
    return 0;
}
