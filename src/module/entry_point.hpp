// EntryPoint: one function that the host calls. Its facts (method record,
// first line, local names, string constants) are written in its own file of
// entry_points/; the exec step builds from them its strings, its code object
// and its function object, so no fact of a function is written twice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/owned_ref.hpp"
#include "module/source_file.hpp"
#include "module/string_table.hpp"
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
};

constexpr std::size_t traceback_name_capacity = 64;

struct EntryPoint {
    EntryPointFacts facts;
    // "mossgrove.pyxll.<name>", the function name of its traceback entries,
    // written when the record is defined (define_entry_point).
    char traceback_name[traceback_name_capacity];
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

// The facts' texts are made into strings as the string table's are, which
// takes them to be ASCII (is_ascii, string_table.hpp).
template <int Size>
constexpr bool all_ascii(const char* const (&items)[Size])
{
    // Indexed: std::all_of is constexpr only from C++20.
    for (int i = 0; i < Size; ++i) {
        if (!is_ascii(items[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool facts_are_ascii(const EntryPointFacts& facts)
{
    return is_ascii(facts.method.ml_name) && is_ascii(facts.method.ml_doc)
           && all_ascii(facts.local_names) && all_ascii(facts.texts);
}

// The record of the function whose facts are given, with its traceback name
// written: EntryPoint ribbon_entry_point = define_entry_point<&ribbon_facts>();
// A fact that breaks a rule of the exec step stops the build here.
template <const EntryPointFacts* facts>
constexpr EntryPoint define_entry_point()
{
    static_assert(facts_are_ascii(*facts), "every text of an entry point's facts is ASCII");
    constexpr std::size_t name_length =
        text_length(module_name_text) + 1 + text_length(facts->method.ml_name);
    static_assert(name_length < traceback_name_capacity,
                  "the traceback name mossgrove.pyxll.<name> fits traceback_name_capacity");
    EntryPoint entry_point{*facts, {}, {}};
    std::size_t at = 0;
    for (const char* text : {module_name_text, ".", facts->method.ml_name}) {
        for (; *text != '\0'; ++text) {
            entry_point.traceback_name[at++] = *text;
        }
    }
    entry_point.traceback_name[at] = '\0';
    return entry_point;
}

// Makes the name, the local names and the texts (as the string table makes
// its strings). Returns 0, or -1 with an exception set.
[[nodiscard]] int build_entry_point_strings(EntryPoint& entry_point);

// Makes the tuple of local names, the code object and the built-in function
// object that profile events name. Returns 0, or -1 with an exception set.
[[nodiscard]] int build_entry_point_code(EntryPoint& entry_point);

// The traceback entry of a failure at source_line of the function's body.
inline void add_entry_point_traceback_entry(const EntryPoint& entry_point, std::int32_t source_line)
{
    add_traceback_entry(entry_point.traceback_name, source_line, source_path_text);
}
