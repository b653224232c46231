#include "entry_points/calls.hpp"

#include "module/name_resolution.hpp"
#include "module/owned_ref.hpp"

namespace {

constexpr const char recursion_context[] = " while calling a Python object";

// A callee or descriptor that returned null: it must have set an exception.
void report_null_result()
{
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
}

// Every call's result passes here: a null result always carries an
// exception, and a result never comes with one. Not the interpreter's
// _Py_CheckFunctionResult: its SystemError has other text, and it raises
// one where a result comes with an exception.
PyObject* checked_result(PyObject* result)
{
    if (result == nullptr) {
        report_null_result();
        return nullptr;
    }
    if (PyErr_Occurred()) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

PyObject* not_callable(PyObject* callable)
{
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
    return nullptr;
}

// A call through the type's call slot, with its arguments as a tuple. The
// slot is called directly, not through PyObject_Call, so that the result
// check above is the one applied; the recursion guard PyObject_Call would
// make is therefore made here.
PyObject* call_through_slot(ternaryfunc call, PyObject* callable, PyObject* arguments)
{
    if (Py_EnterRecursiveCall(recursion_context)) {
        return nullptr;
    }
    PyObject* result = call(callable, arguments, nullptr);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

// arguments[-1] is free for the callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET).
PyObject* call_vector(PyObject* callable, PyObject* const* arguments, Py_ssize_t count)
{
    vectorcallfunc vectorcall = PyVectorcall_Function(callable);
    if (vectorcall != nullptr) {
        if (Py_EnterRecursiveCall(recursion_context)) {
            return nullptr;
        }
        PyObject* result =
            vectorcall(callable, arguments,
                       static_cast<size_t>(count) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_LeaveRecursiveCall();
        return checked_result(result);
    }
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        return not_callable(callable);
    }
    // A callee without a vector entry takes its arguments as a tuple.
    OwnedRef tuple = OwnedRef::steal(PyTuple_New(count));
    if (!tuple) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(arguments[i]);
        PyTuple_SET_ITEM(tuple.get(), i, arguments[i]);
    }
    return call_through_slot(call, callable, tuple.get());
}

}  // namespace

PyObject* lookup_special_method(PyObject* object, PyObject* name)
{
    PyTypeObject* type = Py_TYPE(object);
    OwnedRef found = OwnedRef::new_reference(_PyType_Lookup(type, name));
    if (!found) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) {
        return found.release();
    }
    PyObject* bound = bind(found.get(), object, reinterpret_cast<PyObject*>(type));
    if (bound == nullptr) {
        report_null_result();  // a faulty descriptor may set no exception
    }
    return bound;
}

PyObject* call_positional(PyObject* callable, PyObject* const* arguments, Py_ssize_t count)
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
    return call_vector(callable, stack + 1, count + (first - 1));
}

PyObject* call_method(PyObject* object, PyObject* name)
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
            const bool shadowed =
                dictionary && PyDict_GetItemWithError(dictionary.get(), name) != nullptr;
            dictionary.reset();
            if (!shadowed && !PyErr_Occurred()) {
                PyObject* const arguments[] = {object};
                return call_positional(found.get(), arguments, 1);
            }
            // Shadowed, or a key of the dictionary failed the comparison:
            // the ordinary read decides.
            PyErr_Clear();
        }
    }
    OwnedRef method = OwnedRef::steal(get_attribute(object, name));
    if (!method) {
        return nullptr;
    }
    return call_positional(method.get(), nullptr, 0);
}

PyObject* call_special_method(PyObject* object, PyObject* name)
{
    PyObject* found = _PyType_Lookup(Py_TYPE(object), name);  // borrowed
    if (found != nullptr && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        OwnedRef method = OwnedRef::new_reference(found);
        PyObject* const arguments[] = {object};
        return call_positional(method.get(), arguments, 1);
    }
    OwnedRef method = OwnedRef::steal(lookup_special_method(object, name));
    if (!method) {
        return nullptr;
    }
    return call_positional(method.get(), nullptr, 0);
}

PyObject* call_with_tuple(PyObject* callable, PyObject* arguments)
{
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        return not_callable(callable);
    }
    return call_through_slot(call, callable, arguments);
}
