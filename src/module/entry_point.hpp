// EntryPoint: one function that the host calls. Its facts (method record,
// first line, local names, string constants) are written in its own file of
// entry_points/; the exec step builds from them its strings, its code object
// and its function object, so no fact of a function is written twice.
#pragma once

#include <cstdint>

#include "module/owned_ref.hpp"
#include "module/source_file.hpp"
#include "module/traceback_entries.hpp"

constexpr int max_local_names = 4;
constexpr int max_texts = 5;

struct EntryPointFacts {
    PyMethodDef method;       // its name, body, calling convention (METH_NOARGS), docstring
    std::int32_t first_line;  // of its def statement, where its code object starts
    const char* local_names[max_local_names];  // in order; null after the last
    const char* texts[max_texts];              // string constants of the body; null after the last
};

// What the exec step makes from the facts: each object a reference of its
// own, kept for the life of the process.
struct EntryPointObjects {
    PyObject* name;  // interned: __name__, __qualname__, the global it is bound to
    PyObject* local_names[max_local_names];
    PyObject* varnames;  // the tuple of local_names (empty_tuple's reference if none)
    PyObject* code;
    // The built-in function object made from the same method record, which
    // profile events name: no self, and the module's full name as its
    // module, which cProfile shows as {mossgrove.pyxll.ribbon}.
    PyObject* profiled_as;
    PyObject* texts[max_texts];
    char traceback_name[64];  // "mossgrove.pyxll.<name>", the function name of its entries
};

struct EntryPoint {
    EntryPointFacts facts;
    EntryPointObjects made;
};

// The number of items of a null-ended list of the facts before its first null.
template <int Size>
constexpr int count_before_null(const char* const (&items)[Size])
{
    int count = 0;
    while (count < Size && items[count] != nullptr) {
        ++count;
    }
    return count;
}

constexpr int text_count(const EntryPointFacts& facts)
{
    return count_before_null(facts.texts);
}

constexpr int local_name_count(const EntryPointFacts& facts)
{
    return count_before_null(facts.local_names);
}

// Makes the name, the local names and the texts (as the string table makes
// its strings) and the traceback name. Returns 0, or -1 with an exception set.
int build_entry_point_strings(EntryPoint& entry_point);

// Makes the tuple of local names, the code object and the built-in function
// object that profile events name. Returns 0, or -1 with an exception set.
int build_entry_point_code(EntryPoint& entry_point);

// The traceback entry of a failure at source_line of the function's body.
inline void add_entry_point_traceback_entry(const EntryPoint& entry_point, std::int32_t source_line)
{
    add_traceback_entry(entry_point.made.traceback_name, source_line, source_path_text);
}
