/*
 * Packs a single tuple and hands its reference to module_state.
 */
#include "module/constants.hpp"

#include "module/module_state.hpp"

int build_constants()
{
    return store_state_field(module_state.none_triple,
                             OwnedRef::steal(PyTuple_Pack(3, Py_None, Py_None, Py_None)));
}
