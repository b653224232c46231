// PendingException: the thread's raised exception taken off the thread and
// held, with a reference of its own, until it is put back or dropped.
#pragma once

#include "module/interpreter_api.hpp"
#include "module/owned_ref.hpp"

class PendingException {
public:
    // Takes the raised exception off the thread, an instance of its type
    // with its traceback attached as an except block sees it; none is
    // pending afterwards.
    static PendingException fetch() noexcept
    {
        return PendingException(OwnedRef::steal(PyErr_GetRaisedException()));
    }

    // Borrowed views of the held exception and of its type.
    [[nodiscard]] BorrowedRef value() const noexcept { return value_.get(); }
    [[nodiscard]] BorrowedRef type() const noexcept
    {
        return BorrowedRef(reinterpret_cast<PyObject*>(Py_TYPE(value_.get())));
    }

    // The held exception's traceback: a new reference, or null for none.
    [[nodiscard]] OwnedRef traceback() const noexcept
    {
        return OwnedRef::steal(PyException_GetTraceback(value_.get()));
    }

    // Makes the held exception pending again, releasing any exception that
    // is pending now; nothing is held afterwards.
    void restore() noexcept { PyErr_SetRaisedException(value_.release()); }

    // Makes the held exception pending again and keeps holding it.
    void restore_keeping_copy() noexcept
    {
        PyErr_SetRaisedException(OwnedRef::new_reference(value_.get()).release());
    }

    // Hands the held exception to the caller, who now owns it.
    OwnedRef take_value() noexcept { return std::move(value_); }

private:
    explicit PendingException(OwnedRef value) noexcept : value_(std::move(value)) {}

    OwnedRef value_;
};
