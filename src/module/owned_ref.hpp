// OwnedRef and BorrowedRef: the two ways the module holds an object.
//
// Every new reference the module takes lives in an OwnedRef, and every
// function that hands one out returns it, so leaving a scope on any path,
// success or failure, releases it; dropping a returned OwnedRef unread draws
// a warning ([[nodiscard]]), an error in the build's -Werror. A function that lends a reference
// returns BorrowedRef, which can never be stolen into an OwnedRef. A raw owned PyObject* appears
// only at the interpreter's boundary: a result handed back through a method record or a type slot,
// a reference handed to a call that steals it, and the state fields, which hold theirs for the life
// of the process.
#pragma once

#include <cstddef>
#include <utility>

#include "module/python.hpp"

// A reference lent by its holder: the caller neither releases it nor keeps it
// past the holder's hold. It passes to the C API as the raw pointer; it is
// made from one only explicitly, where the lender is named.
class BorrowedRef {
public:
    constexpr BorrowedRef() noexcept = default;
    // NOLINTNEXTLINE(misc-explicit-constructor): null lends nothing.
    constexpr BorrowedRef(std::nullptr_t) noexcept {}
    constexpr explicit BorrowedRef(PyObject* object) noexcept : object_(object) {}

    // NOLINTNEXTLINE(misc-explicit-constructor): lent to the C API as it is.
    constexpr operator PyObject*() const noexcept { return object_; }

    // The object as the C API's struct of its type (PyFrameObject, PyCodeObject),
    // for the calls that take one.
    template <typename Object>
    [[nodiscard]] Object* as() const noexcept
    {
        return reinterpret_cast<Object*>(object_);
    }

private:
    PyObject* object_ = nullptr;
};

class [[nodiscard]] OwnedRef {
public:
    OwnedRef() noexcept = default;

    // Adopts a new reference (or null) that the caller already owns.
    static OwnedRef steal(PyObject* new_reference) noexcept { return OwnedRef(new_reference); }
    // A lent reference is not the caller's to adopt.
    static OwnedRef steal(BorrowedRef) = delete;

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
    [[nodiscard]] BorrowedRef get() const noexcept { return BorrowedRef(object_); }

    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept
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
