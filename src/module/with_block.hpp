// The with statement over a context manager, as the interpreter runs it:
// entering the block, and leaving it on the block's exception. The names of
// __enter__ and __exit__ and the arguments of a normal exit are the calling
// function's own strings and constants. Defined here, inline, as calls.hpp's
// calls are, so that each OwnedRef result is built in its caller's variable.
#pragma once

#include "module/calls.hpp"
#include "module/handled_exception.hpp"
#include "module/owned_ref.hpp"
#include "module/pending_exception.hpp"

// How the block's exception leaves __exit__.
enum class ExitOutcome {
    propagated,  // pending: the block's own exception, or the exit machinery's failure
    suppressed,  // nothing pending: __exit__ swallowed it
};

// Enters the block over manager: looks up exit_name then enter_name on its
// type and calls __enter__; manager is released once __enter__ has returned.
// Returns what __enter__ returned with exit_method set, or null with nothing
// held.
inline OwnedRef enter_with_block(OwnedRef manager, PyObject* enter_name, PyObject* exit_name,
                                 OwnedRef& exit_method)
{
    OwnedRef exit = lookup_special_method(manager.get(), exit_name);
    if (!exit) {
        return exit;
    }
    OwnedRef entered = call_special_method(manager.get(), enter_name);
    manager.reset();
    if (!entered) {
        return entered;  // __exit__ is released uncalled
    }
    exit_method = std::move(exit);
    return entered;
}

namespace with_block_detail {

// Calls __exit__ with the block's exception (pending on entry) while that
// exception is the handled one.
inline ExitOutcome call_exit_with_block_exception(OwnedRef exit_method)
{
    PendingException block = PendingException::fetch();
    HandledException::handle(block.value());

    OwnedRef traceback = block.traceback();
    PyObject* const traceback_argument = traceback ? traceback.get() : BorrowedRef(Py_None);
    OwnedRef exit_arguments =
        OwnedRef::steal(PyTuple_Pack(3, static_cast<PyObject*>(block.type()),
                                     static_cast<PyObject*>(block.value()), traceback_argument));
    traceback.reset();
    if (!exit_arguments) {
        return ExitOutcome::propagated;
    }
    OwnedRef exit_result = call_with_tuple(exit_method.get(), exit_arguments.get());
    exit_method.reset();
    exit_arguments.reset();
    if (!exit_result) {
        return ExitOutcome::propagated;
    }
    const int suppressed = PyObject_IsTrue(exit_result.get());
    exit_result.reset();
    if (suppressed < 0) {
        return ExitOutcome::propagated;
    }
    if (!suppressed) {
        block.restore();
        return ExitOutcome::propagated;
    }
    return ExitOutcome::suppressed;
}

}  // namespace with_block_detail

// Leaves the block on its exception, pending on entry with its traceback
// entry added: calls __exit__ with it, as an except block would, and puts
// the caller's handled exception back in place on every path.
inline ExitOutcome exit_with_block_exception(OwnedRef exit_method)
{
    HandledException caller_handled = HandledException::save();
    const ExitOutcome outcome =
        with_block_detail::call_exit_with_block_exception(std::move(exit_method));
    caller_handled.restore();
    return outcome;
}
