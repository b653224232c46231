// OwnedRef: a move-only holder of one strong reference.
//
// Every new reference the module takes lives in an OwnedRef, and every
// function that hands one out returns it, so leaving a scope on any path,
// success or failure, releases it. A function that lends a reference returns
// BorrowedRef. A raw owned PyObject* appears only at the interpreter's
// boundary: a result handed back through a method record or a type slot, a
// reference handed to a call that steals it, and the state fields, which
// hold theirs for the life of the process.
#pragma once

#include <utility>

#include "module/python.hpp"

// A reference lent by its holder: the caller neither releases it nor keeps it
// past the holder's hold.
using BorrowedRef = PyObject*;

class OwnedRef {
public:
    OwnedRef() noexcept = default;

    // Adopts a new reference (or null) that the caller already owns.
    static OwnedRef steal(PyObject* new_reference) noexcept { return OwnedRef(new_reference); }

    // Takes a reference of its own to a borrowed object (or null).
    static OwnedRef new_reference(PyObject* borrowed) noexcept
    {
        Py_XINCREF(borrowed);
        return OwnedRef(borrowed);
    }

    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;

    OwnedRef(OwnedRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }

    OwnedRef& operator=(OwnedRef&& other) noexcept
    {
        if (this != &other) {
            PyObject* previous = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            Py_XDECREF(previous);
        }
        return *this;
    }

    ~OwnedRef() { Py_XDECREF(object_); }

    // Borrowed view; the holder keeps its reference.
    BorrowedRef get() const noexcept { return object_; }

    // Hands the reference to the caller, who now owns it.
    PyObject* release() noexcept
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    // Releases the reference now (the order of releases is sometimes observable).
    void reset() noexcept
    {
        PyObject* object = object_;
        object_ = nullptr;
        Py_XDECREF(object);
    }

    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};
