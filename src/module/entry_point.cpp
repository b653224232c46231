// The exec step's builders of an entry point's objects from its facts.
#include "module/entry_point.hpp"

#include "module/code_objects.hpp"
#include "module/module_state.hpp"
#include "module/string_table.hpp"

namespace {

// make_string of a null-ended text of the facts.
OwnedRef make_fact_string(const char* text, bool interned)
{
    return make_string(text, static_cast<Py_ssize_t>(text_length(text)), interned);
}

}  // namespace

int build_entry_point_strings(EntryPoint& entry_point)
{
    const EntryPointFacts& facts = entry_point.facts;
    EntryPointObjects& made = entry_point.made;
    const char* name = facts.method.ml_name;
    if (store_state_field(made.name, make_fact_string(name, true)) < 0) {
        return -1;
    }
    for (int i = 0; i < local_name_count(facts); ++i) {
        const char* local_name = facts.local_names[i];
        if (store_state_field(made.local_names[i], make_fact_string(local_name, true)) < 0) {
            return -1;
        }
    }
    for (int i = 0; i < text_count(facts); ++i) {
        if (store_state_field(made.texts[i], make_fact_string(facts.texts[i], false)) < 0) {
            return -1;
        }
    }
    return 0;
}

int build_entry_point_code(EntryPoint& entry_point)
{
    EntryPointObjects& made = entry_point.made;
    const int local_count = local_name_count(entry_point.facts);
    OwnedRef varnames;
    if (local_count == 0) {
        varnames = OwnedRef::new_reference(module_state.empty_tuple);
    } else {
        varnames = OwnedRef::steal(PyTuple_New(local_count));
        if (!varnames) {
            return -1;
        }
        for (int i = 0; i < local_count; ++i) {
            Py_INCREF(made.local_names[i]);
            PyTuple_SET_ITEM(varnames.get(), i, made.local_names[i]);
        }
    }
    if (store_state_field(made.varnames, std::move(varnames)) < 0) {
        return -1;
    }
    if (store_state_field(made.code, new_code_object(0, local_count, made.varnames,
                                                     module_state.strings.source_path, made.name,
                                                     entry_point.facts.first_line))
        < 0) {
        return -1;
    }
    return store_state_field(made.profiled_as,
                             OwnedRef::steal(PyCFunction_NewEx(&entry_point.facts.method, nullptr,
                                                               module_state.strings.module_name)));
}
