// EntryPoint: one function that the host calls, with every fact it uses.
// Its facts live in src/entry_points/NAME.toml, from which the build writes
// NAME_facts.hpp (cmake/entry_point_facts.py): its EntryPointFacts, sized by
// its lists, and its EntryPointRecord, sized by them and by its constants and
// cache sites. The exec step makes the record's objects through its
// EntryPoint, which the machinery reads without knowing any function's facts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/name_resolution.hpp"
#include "module/owned_ref.hpp"
#include "module/source_file.hpp"
#include "module/string_table.hpp"
#include "module/traceback_entries.hpp"

// A list of Size items, of any size, zero included, which a C array cannot
// be. Not std::array: its header brings in the standard library's
// exceptions, which the build leaves out.
template <typename Item, std::size_t Size>
struct FixedList {
    Item items[Size];
};

template <typename Item>
struct FixedList<Item, 0> {};

// The first item of a list, or null when it has none.
template <typename Item, std::size_t Size>
constexpr Item* first_of(FixedList<Item, Size>& list)
{
    return list.items;
}

template <typename Item, std::size_t Size>
constexpr const Item* first_of(const FixedList<Item, Size>& list)
{
    return list.items;
}

template <typename Item>
constexpr Item* first_of(FixedList<Item, 0>& /*list*/)
{
    return nullptr;
}

template <typename Item>
constexpr const Item* first_of(const FixedList<Item, 0>& /*list*/)
{
    return nullptr;
}

template <typename Item, std::size_t Size>
constexpr std::size_t size_of(const FixedList<Item, Size>& /*list*/)
{
    return Size;
}

// One string of a function, made once at import: interned if it is an
// identifier, so that a look-up by it compares by identity.
struct StringFact {
    const char* text;
    bool interned;
};

// Makes the function's constants into its record's fields with
// store_state_field. Returns 0, or -1 with an exception set.
using ConstantsHook = int (*)();

// What the function's facts give: strings[0] is its name, the next
// local_name_count are its local names in order, then the names it reads,
// then its texts; builtins are indices of strings, each the name of a builtin
// captured at import.
template <std::size_t StringCount, std::size_t BuiltinCount>
struct EntryPointFacts {
    static constexpr std::size_t string_count = StringCount;
    static constexpr std::size_t builtin_count = BuiltinCount;
    PyCFunction body;  // called as METH_NOARGS
    const char* doc;
    std::int32_t first_line;  // of its def statement, where its code object starts
    int local_name_count;
    FixedList<StringFact, StringCount> strings;
    FixedList<int, BuiltinCount> builtins;
    ConstantsHook make_constants;  // null when it has none
};

constexpr std::size_t traceback_name_capacity = 64;

// What the machinery reads of one function's facts, whatever the sizes of
// its lists: a constant the compiler makes from them (facts_view), pointing
// at their lists.
struct EntryPointFactsView {
    std::int32_t first_line;  // of its def statement, where its code object starts
    int local_name_count;
    int string_count;
    const StringFact* strings;
    int builtin_count;
    const int* builtins;  // indices of strings
    ConstantsHook make_constants;
};

template <const auto* facts>
constexpr EntryPointFactsView facts_view = {
    facts->first_line,
    facts->local_name_count,
    static_cast<int>(size_of(facts->strings)),
    first_of(facts->strings),
    static_cast<int>(size_of(facts->builtins)),
    first_of(facts->builtins),
    facts->make_constants,
};

// The machinery's view of a record: its facts and where the objects made
// from them go. The objects are the record's (EntryPointRecord), each a
// reference of its own, kept for the life of the process (module_state.hpp).
struct EntryPoint {
    // The method definition the interpreter's function objects point at:
    // its name and docstring are the facts' texts.
    PyMethodDef method;
    const EntryPointFactsView* facts;
    PyObject** strings;   // the record's, one per fact of facts->strings
    PyObject** builtins;  // the record's, one per fact of facts->builtins
    PyObject* varnames;   // the tuple of its local names (empty_tuple's reference if none)
    PyObject* code;
    // The built-in function object made from the same method definition,
    // which profile events name: no self, and the module's full name as its
    // module, which 3.11's cProfile shows as {mossgrove.pyxll.<name>}.
    PyObject* profiled_as;
    // "mossgrove.pyxll.<name>", the function name of its traceback entries.
    char traceback_name[traceback_name_capacity];
};

// The facts' texts are made into strings as the string table's are, which
// takes them to be ASCII (is_ascii, string_table.hpp); a row left unwritten
// has no text.
template <std::size_t Size>
constexpr bool all_written_and_ascii(const FixedList<StringFact, Size>& strings)
{
    const StringFact* first = first_of(strings);
    for (std::size_t i = 0; i < Size; ++i) {
        if (first[i].text == nullptr || !is_ascii(first[i].text)) {
            return false;
        }
    }
    return true;
}

template <std::size_t Size>
constexpr bool all_below(const FixedList<int, Size>& indices, std::size_t bound)
{
    const int* first = first_of(indices);
    for (std::size_t i = 0; i < Size; ++i) {
        if (first[i] < 0 || static_cast<std::size_t>(first[i]) >= bound) {
            return false;
        }
    }
    return true;
}

// The objects made from the facts given, and ConstantCount constants and
// SiteCount cache sites, each list indexed by an enum of its facts' header:
// EntryPointRecord<&ribbon_facts, constants::count, sites::count> ribbon_record;
// A fact that breaks a rule of the exec step stops the build here.
template <const auto* facts, std::size_t ConstantCount = 0, std::size_t SiteCount = 0>
struct EntryPointRecord {
    static constexpr std::size_t string_count = facts->string_count;
    static constexpr std::size_t builtin_count = facts->builtin_count;

    static_assert(string_count >= 1 + static_cast<std::size_t>(facts->local_name_count),
                  "an entry point's strings start with its name and its local names");
    static_assert(all_written_and_ascii(facts->strings) && is_ascii(facts->doc),
                  "every text of an entry point's facts is ASCII");
    static_assert(all_below(facts->builtins, string_count),
                  "every builtin an entry point captures is named by one of its strings");
    static_assert(text_length(module_name_text) + 1 + text_length(facts->strings.items[0].text)
                      < traceback_name_capacity,
                  "the traceback name mossgrove.pyxll.<name> fits traceback_name_capacity");

    FixedList<PyObject*, string_count> strings{};
    FixedList<PyObject*, builtin_count> builtins{};
    FixedList<PyObject*, ConstantCount> constants{};
    FixedList<NameCacheSite, SiteCount> sites{};
};

// The machinery's view of a record, with its traceback name written, defined
// beside the record: EntryPoint ribbon_entry_point = entry_point_of(ribbon_record);
// It takes only the addresses of the record's fields, so that both are made
// before any code runs.
template <const auto* facts, std::size_t ConstantCount, std::size_t SiteCount>
constexpr EntryPoint entry_point_of(EntryPointRecord<facts, ConstantCount, SiteCount>& record)
{
    EntryPoint view{{facts->strings.items[0].text, facts->body, METH_NOARGS, facts->doc},
                    &facts_view<facts>,
                    first_of(record.strings),
                    first_of(record.builtins),
                    nullptr,
                    nullptr,
                    nullptr,
                    {}};
    std::size_t at = 0;
    for (const char* text : {module_name_text, ".", facts->strings.items[0].text}) {
        for (; *text != '\0'; ++text) {
            view.traceback_name[at++] = *text;
        }
    }
    view.traceback_name[at] = '\0';
    return view;
}

// Makes the function's strings, in one loop over its list. Returns 0, or -1
// with an exception set.
[[nodiscard]] int build_entry_point_strings(EntryPoint& entry_point);

// Captures the builtins the function names, as they are at import. Returns
// 0, or -1 with an exception set.
[[nodiscard]] int capture_entry_point_builtins(EntryPoint& entry_point);

// Makes the function's constants through its hook, if it has one. Returns
// 0, or -1 with an exception set.
[[nodiscard]] int build_entry_point_constants(const EntryPoint& entry_point);

// Makes the tuple of local names, the code object and the built-in function
// object that profile events name. Returns 0, or -1 with an exception set.
[[nodiscard]] int build_entry_point_code(EntryPoint& entry_point);

// The traceback entry of a failure at source_line of the function's body.
inline void add_entry_point_traceback_entry(const EntryPoint& entry_point, std::int32_t source_line)
{
    add_traceback_entry(entry_point.traceback_name, source_line, source_path_text);
}
