// The exception that the calling thread is handling (what sys.exc_info()
// reports), saved while a with block's exception is handled
// (with_block.hpp) and put back afterwards, as an except block of the
// interpreter does.
#pragma once

#include "module/interpreter_api.hpp"
#include "module/owned_ref.hpp"

class HandledException {
public:
    // Saves the exception of the thread's current handled-exception entry
    // (none, None or an exception). Generators and coroutines have entries of
    // their own; this one is the one that the caller's code sees.
    static HandledException save() noexcept
    {
        PyThreadState* thread_state = PyThreadState_Get();  // borrowed
        return HandledException(OwnedRef::new_reference(thread_handled_exception(thread_state)));
    }

    // Makes exception (borrowed) the thread's handled exception, releasing
    // whatever the current entry held.
    static void handle(PyObject* exception) noexcept
    {
        Py_XINCREF(exception);
        PyErr_SetExcInfo(nullptr, exception, nullptr);
    }

    // Puts the saved exception back in the current entry, releasing what the
    // entry held meanwhile.
    void restore() noexcept { PyErr_SetExcInfo(nullptr, saved_.release(), nullptr); }

private:
    explicit HandledException(OwnedRef saved) noexcept : saved_(std::move(saved)) {}

    OwnedRef saved_;
};
