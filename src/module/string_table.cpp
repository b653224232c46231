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

constexpr bool is_ascii(const char* text)
{
    return *text == '\0' || (static_cast<unsigned char>(*text) < 128 && is_ascii(text + 1));
}

#define MOSSGROVE_STRING_IS_ASCII(field, text, interned)                                           \
    static_assert(is_ascii(text), "the text of " #field " is ASCII");
MOSSGROVE_STRINGS(MOSSGROVE_STRING_IS_ASCII)
#undef MOSSGROVE_STRING_IS_ASCII

static_assert(sizeof(string_table) / sizeof(string_table[0])
                  == sizeof(StringConstants) / sizeof(PyObject*),
              "every field of StringConstants has its row in the string table");

}  // namespace

int build_string_table()
{
    for (const StringTableEntry& entry : string_table) {
        // The texts are ASCII: copied straight into a new str, which skips
        // the UTF-8 decoder that PyUnicode_FromString would run.
        const Py_ssize_t length = entry.size_with_nul - 1;
        OwnedRef text = OwnedRef::steal(PyUnicode_New(length, 127));
        if (!text) {
            return -1;
        }
        Py_UCS1* characters = PyUnicode_1BYTE_DATA(text.get());
        for (Py_ssize_t index = 0; index < length; ++index) {
            characters[index] = static_cast<Py_UCS1>(entry.text[index]);
        }
        if (entry.interned) {
            // Interning computes the hash; it may hand back the interpreter's
            // own copy of the text in place of the new one.
            PyObject* interned = text.release();
            PyUnicode_InternInPlace(&interned);
            text = OwnedRef::steal(interned);
        }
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
