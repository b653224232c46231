// OwnedRef: a move-only holder of one strong reference.
//
// Every reference the module takes on a call path lives in an OwnedRef, so
// leaving a scope on any path, success or failure, releases it. A raw
// PyObject* in this code base is a borrowed reference; where that is not
// obvious from context the name or a comment says so.
#pragma once

#include <utility>

#include "module/python.hpp"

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
    PyObject* get() const noexcept { return object_; }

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
