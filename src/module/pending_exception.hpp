// PendingException: the thread's pending exception taken off the thread and
// held, each part with its own reference, until it is put back or dropped.
#pragma once

#include "owned_ref.hpp"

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
