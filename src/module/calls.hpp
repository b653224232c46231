// How a function's body calls what it finds: positional arguments only, no
// argument tuple where the callee takes a vector. Defined here, inline, so
// that each OwnedRef result is built in its caller's own variable.
#pragma once

#include <cstring>

#include "module/interpreter_api.hpp"
#include "module/name_resolution.hpp"
#include "module/owned_ref.hpp"

namespace calls_detail {

inline constexpr const char recursion_context[] = " while calling a Python object";

// A callee or descriptor that returned null: it must have set an exception.
inline void report_null_result(PyThreadState* thread)
{
    if (!exception_pending(thread)) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
}

inline void report_null_result()
{
    report_null_result(current_thread_state());
}

// Every call's result passes here: a null result always carries an
// exception, and a result never comes with one (it is then released). Not
// the interpreter's _Py_CheckFunctionResult: its SystemError has other text,
// and it raises one where a result comes with an exception.
inline void check_result(PyThreadState* thread, OwnedRef& result)
{
    if (!result) {
        report_null_result(thread);
    } else if (exception_pending(thread)) {
        result.reset();
    }
}

inline OwnedRef not_callable(PyObject* callable)
{
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
    return OwnedRef();
}

// A call through the type's call slot, with its arguments as a tuple. The
// slot is called directly, not through PyObject_Call, so that the result
// check above is the one applied; the recursion guard PyObject_Call would
// make is therefore made here. The caller's thread state (current_thread_state)
// serves the guard and the check (interpreter_api.hpp): a call runs and
// returns on the thread that made it.
inline OwnedRef call_through_slot(PyThreadState* thread, ternaryfunc call, PyObject* callable,
                                  PyObject* arguments)
{
    if (enter_recursive_call(thread, recursion_context)) {
        return OwnedRef();
    }
    OwnedRef result = OwnedRef::steal(call(callable, arguments, nullptr));
    leave_recursive_call(thread);
    check_result(thread, result);
    return result;
}

// The callee's vector entry, or null: what PyVectorcall_Function returns,
// read here from the type's public fields rather than through the
// interpreter's exported function, a call more on every call the module
// makes.
inline vectorcallfunc vector_entry(PyObject* callable)
{
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
        return nullptr;
    }
    vectorcallfunc entry = nullptr;
    std::memcpy(static_cast<void*>(&entry),
                reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset, sizeof(entry));
    return entry;
}

// arguments[-1] is free for the callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET).
inline OwnedRef call_vector(PyThreadState* thread, PyObject* callable, PyObject* const* arguments,
                            Py_ssize_t count)
{
    vectorcallfunc vectorcall = vector_entry(callable);
    if (vectorcall != nullptr) {
        if (enter_recursive_call(thread, recursion_context)) {
            return OwnedRef();
        }
        OwnedRef result = OwnedRef::steal(
            vectorcall(callable, arguments,
                       static_cast<size_t>(count) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        leave_recursive_call(thread);
        check_result(thread, result);
        return result;
    }
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        return not_callable(callable);
    }
    // A callee without a vector entry takes its arguments as a tuple.
    OwnedRef tuple = OwnedRef::steal(PyTuple_New(count));
    if (!tuple) {
        return OwnedRef();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(arguments[i]);
        PyTuple_SET_ITEM(tuple.get(), i, arguments[i]);
    }
    return call_through_slot(thread, call, callable, tuple.get());
}

}  // namespace calls_detail

// A special method looked up on the object's type only, never the instance,
// and bound to the object; AttributeError carrying the name when the type
// lacks it. New reference, or null with an exception set.
inline OwnedRef lookup_special_method(PyObject* object, PyObject* name)
{
    PyTypeObject* type = Py_TYPE(object);
    OwnedRef found = OwnedRef::new_reference(_PyType_Lookup(type, name));
    if (!found) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return found;
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) {
        return found;
    }
    OwnedRef bound = OwnedRef::steal(bind(found.get(), object, reinterpret_cast<PyObject*>(type)));
    if (!bound) {
        calls_detail::report_null_result();  // a faulty descriptor may set no exception
    }
    return bound;
}

// Calls callable with up to max_positional_arguments positional arguments
// (borrowed); thread is the running thread's state (current_thread_state),
// fetched by the caller when it has a use of its own for it. New reference,
// or null with an exception set.
constexpr Py_ssize_t max_positional_arguments = 3;
inline OwnedRef call_positional(PyThreadState* thread, PyObject* callable,
                                PyObject* const* arguments, Py_ssize_t count)
{
    // Slot 0 stays free for the callee; a bound instance, if any, goes in slot 1.
    PyObject* stack[2 + max_positional_arguments];
    Py_ssize_t first = 1;
    if (PyMethod_Check(callable) && PyMethod_GET_SELF(callable) != nullptr) {
        // Borrowed from the method, which the caller holds throughout the call.
        stack[1] = PyMethod_GET_SELF(callable);
        callable = PyMethod_GET_FUNCTION(callable);
        first = 2;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        stack[first + i] = arguments[i];
    }
    return calls_detail::call_vector(thread, callable, stack + 1, count + (first - 1));
}

inline OwnedRef call_positional(PyObject* callable, PyObject* const* arguments, Py_ssize_t count)
{
    return call_positional(current_thread_state(), callable, arguments, count);
}

// object.name() as the interpreter calls a method: a method descriptor that
// the type holds and the instance's dictionary does not shadow is called with
// object as its first argument, without a bound method; anything else is
// read and called as usual. thread serves the search's error test and the
// call, as call_positional's. New reference, or null with an exception set.
inline OwnedRef call_method(PyThreadState* thread, PyObject* object, PyObject* name)
{
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro == PyObject_GenericGetAttr
        && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        OwnedRef found = OwnedRef::new_reference(_PyType_Lookup(type, name));
        if (found && PyType_HasFeature(Py_TYPE(found.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            PyObject** dictionary_slot = _PyObject_GetDictPtr(object);
            // Held through the search: a key's comparison may replace the
            // instance's dictionary.
            OwnedRef dictionary =
                OwnedRef::new_reference(dictionary_slot != nullptr ? *dictionary_slot : nullptr);
            // Without a dictionary nothing is searched, so nothing can have failed.
            const bool unshadowed = !dictionary
                                    || (PyDict_GetItemWithError(dictionary.get(), name) == nullptr
                                        && !exception_pending(thread));
            dictionary.reset();
            if (unshadowed) {
                PyObject* const arguments[] = {object};
                return call_positional(thread, found.get(), arguments, 1);
            }
            // Shadowed, or a key of the dictionary failed the comparison:
            // the ordinary read decides.
            PyErr_Clear();
        }
    }
    OwnedRef method = get_attribute(object, name);
    if (!method) {
        return method;
    }
    return call_positional(thread, method.get(), nullptr, 0);
}

inline OwnedRef call_method(PyObject* object, PyObject* name)
{
    return call_method(current_thread_state(), object, name);
}

// The special method looked up as lookup_special_method does, called with
// no arguments; a method descriptor is called with object as its first
// argument instead of being bound. New reference, or null with an exception
// set.
inline OwnedRef call_special_method(PyObject* object, PyObject* name)
{
    const BorrowedRef found(_PyType_Lookup(Py_TYPE(object), name));  // lent by the type
    if (found != nullptr && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        OwnedRef method = OwnedRef::new_reference(found);
        PyObject* const arguments[] = {object};
        return call_positional(method.get(), arguments, 1);
    }
    OwnedRef method = lookup_special_method(object, name);
    if (!method) {
        return method;
    }
    return call_positional(method.get(), nullptr, 0);
}

// Calls callable with the elements of arguments (a tuple) as its positional
// arguments; thread as call_positional's. New reference, or null with an
// exception set.
inline OwnedRef call_with_tuple(PyThreadState* thread, PyObject* callable, PyObject* arguments)
{
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        return calls_detail::not_callable(callable);
    }
    return calls_detail::call_through_slot(thread, call, callable, arguments);
}

inline OwnedRef call_with_tuple(PyObject* callable, PyObject* arguments)
{
    return call_with_tuple(current_thread_state(), callable, arguments);
}
