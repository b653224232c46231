// The module's strings: made once at import so that no call of an entry
// point creates a string or computes a hash.
#include "string_table.hpp"

#include "module_state.hpp"

namespace {

struct StringTableEntry {
    PyObject* StringConstants::*target;
    const char* text;
    Py_ssize_t size_with_nul;
    bool interned;
};

#define STRING_ENTRY(field, literal, interned) \
    { &StringConstants::field, literal, sizeof(literal), interned }

const StringTableEntry string_table[] = {
    STRING_ENTRY(os, "os", true),
    STRING_ENTRY(open, "open", true),
    STRING_ENTRY(modules, "modules", true),
    STRING_ENTRY(ribbon, "ribbon", true),
    STRING_ENTRY(ribbon_file, "ribbon_file", true),
    STRING_ENTRY(fh, "fh", true),
    STRING_ENTRY(ribbon_xml, "ribbon_xml", true),
    STRING_ENTRY(module_name, "mossgrove.pyxll", true),
    STRING_ENTRY(source_path, "mossgrove\\pyxll", false),
    STRING_ENTRY(dunder_spec, "__spec__", true),
    STRING_ENTRY(initializing, "_initializing", true),
    STRING_ENTRY(data_module, "mossgrove.data", false),
    STRING_ENTRY(optimize_module, "mossgrove.optimize", false),
    STRING_ENTRY(params_module, "mossgrove.params", false),
    STRING_ENTRY(plot_module, "mossgrove.plot", false),
    STRING_ENTRY(risk_module, "mossgrove.risk", false),
    STRING_ENTRY(path, "path", true),
    STRING_ENTRY(join, "join", true),
    STRING_ENTRY(dirname, "dirname", true),
    STRING_ENTRY(dunder_file, "__file__", true),
    STRING_ENTRY(read, "read", true),
    STRING_ENTRY(dunder_enter, "__enter__", true),
    STRING_ENTRY(dunder_exit, "__exit__", true),
    STRING_ENTRY(ribbon_file_name, "ribbon.xml", false),
};

#undef STRING_ENTRY

}  // namespace

int build_string_table()
{
    for (const StringTableEntry& entry : string_table) {
        PyObject* text = entry.interned
                             ? PyUnicode_InternFromString(entry.text)
                             : PyUnicode_FromStringAndSize(entry.text, entry.size_with_nul - 1);
        if (text == nullptr) {
            return -1;
        }
        store_state_field(module_state.strings.*entry.target, text);
        // A str caches its hash, so every later look-up by it skips hashing.
        if (PyObject_Hash(text) == -1) {
            return -1;
        }
    }
    return 0;
}
