// The exec step's builders of an entry point's objects from its facts.
#include "module/entry_point.hpp"

#include "module/code_objects.hpp"
#include "module/module_state.hpp"
#include "module/name_resolution.hpp"
#include "module/string_table.hpp"

int build_entry_point_strings(EntryPoint& entry_point)
{
    const EntryPointFactsView& facts = *entry_point.facts;
    for (int i = 0; i < facts.string_count; ++i) {
        const StringFact& fact = facts.strings[i];
        const auto length = static_cast<Py_ssize_t>(text_length(fact.text));
        if (store_state_field(entry_point.strings[i], make_string(fact.text, length, fact.interned))
            < 0) {
            return -1;
        }
    }
    return 0;
}

int capture_entry_point_builtins(EntryPoint& entry_point)
{
    const EntryPointFactsView& facts = *entry_point.facts;
    for (int i = 0; i < facts.builtin_count; ++i) {
        PyObject* name = entry_point.strings[facts.builtins[i]];  // borrowed
        if (store_state_field(entry_point.builtins[i], lookup_builtin(name)) < 0) {
            return -1;
        }
    }
    return 0;
}

int build_entry_point_constants(const EntryPoint& entry_point)
{
    const ConstantsHook make_constants = entry_point.facts->make_constants;
    return make_constants != nullptr ? make_constants() : 0;
}

int build_entry_point_code(EntryPoint& entry_point)
{
    const int local_count = entry_point.facts->local_name_count;
    // The local names follow the name in the list of strings.
    PyObject* const* local_names = entry_point.strings + 1;  // borrowed
    OwnedRef varnames;
    if (local_count == 0) {
        varnames = OwnedRef::new_reference(module_state.empty_tuple);
    } else {
        varnames = OwnedRef::steal(PyTuple_New(local_count));
        if (!varnames) {
            return -1;
        }
        for (int i = 0; i < local_count; ++i) {
            Py_INCREF(local_names[i]);
            PyTuple_SET_ITEM(varnames.get(), i, local_names[i]);
        }
    }
    if (store_state_field(entry_point.varnames, std::move(varnames)) < 0) {
        return -1;
    }
    PyObject* name = entry_point.strings[0];  // borrowed
    if (store_state_field(entry_point.code, new_code_object(0, local_count, entry_point.varnames,
                                                            module_state.strings.source_path, name,
                                                            entry_point.facts->first_line))
        < 0) {
        return -1;
    }
    return store_state_field(entry_point.profiled_as,
                             OwnedRef::steal(PyCFunction_NewEx(&entry_point.method, nullptr,
                                                               module_state.strings.module_name)));
}
