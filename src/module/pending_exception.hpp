// PendingException: the thread's pending exception taken off the thread and
// held, each part with its own reference, until it is put back or dropped.
#pragma once

#include "module/owned_ref.hpp"

class PendingException {
public:
    // Takes the pending exception off the thread; none is pending afterwards.
    static PendingException fetch() noexcept
    {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        return PendingException(type, value, traceback);
    }

    // As fetch, with the value made an instance of the type and the
    // traceback, if any, attached to it as an except block sees it. Check
    // PyErr_Occurred afterwards: attaching the traceback can fail.
    static PendingException fetch_normalized() noexcept
    {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PendingException fetched(type, value, traceback);
        if (traceback != nullptr) {
            (void)PyException_SetTraceback(value, traceback);
        }
        return fetched;
    }

    // Borrowed views of the held parts; traceback may be null.
    [[nodiscard]] BorrowedRef type() const noexcept { return type_.get(); }
    [[nodiscard]] BorrowedRef value() const noexcept { return value_.get(); }
    [[nodiscard]] BorrowedRef traceback() const noexcept { return traceback_.get(); }

    // Makes the held exception pending again, releasing any exception that
    // is pending now; nothing is held afterwards.
    void restore() noexcept
    {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    }

    // Makes the held exception pending again and keeps holding it.
    void restore_keeping_copy() noexcept
    {
        Py_XINCREF(type_.get());
        Py_XINCREF(value_.get());
        Py_XINCREF(traceback_.get());
        PyErr_Restore(type_.get(), value_.get(), traceback_.get());
    }

    // Hands the held value to the caller, who now owns it; the type and the
    // traceback stay held until this holder goes.
    OwnedRef take_value() noexcept { return std::move(value_); }

private:
    PendingException(PyObject* type, PyObject* value, PyObject* traceback) noexcept
        : type_(OwnedRef::steal(type)), value_(OwnedRef::steal(value)),
          traceback_(OwnedRef::steal(traceback))
    {
    }

    OwnedRef type_;
    OwnedRef value_;
    OwnedRef traceback_;
};
