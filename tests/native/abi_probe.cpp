// _pyxll_abi_probe: a test-only module, never installed, built with the
// headers, flags and toolchain the module is built with. It reports the
// interpreter's structs as those headers lay them out, and reads the
// thread-state fields the module reads, so that the tests can compare both
// with the interpreter the process runs: a module built against another
// version's headers would read the wrong bytes.
#include "module/interpreter_api.hpp"
#include "module/owned_ref.hpp"

#include <cstddef>

namespace {

// The sizes and offsets of the structs the module's code relies on, each
// one the running interpreter also tells (a type's __basicsize__, its
// __dictoffset__ ...), and the version of the headers. PyFrameObject and
// PyModuleObject are opaque in these headers: the module reads no field of
// either. Returns a dict of name to int, or null with an exception set.
PyObject* layout(PyObject*, PyObject*)
{
    struct Fact {
        const char* name;
        Py_ssize_t value;
    };
    const Fact facts[] = {
        {"object", static_cast<Py_ssize_t>(sizeof(PyObject))},
        {"heap_type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject))},
        {"type.tp_dict", static_cast<Py_ssize_t>(offsetof(PyTypeObject, tp_dict))},
        {"type.tp_weaklist", static_cast<Py_ssize_t>(offsetof(PyTypeObject, tp_weaklist))},
        {"code.co_code_adaptive",
         static_cast<Py_ssize_t>(offsetof(PyCodeObject, co_code_adaptive))},
        {"function", static_cast<Py_ssize_t>(sizeof(PyFunctionObject))},
        {"traceback", static_cast<Py_ssize_t>(sizeof(PyTracebackObject))},
        {"dict", static_cast<Py_ssize_t>(sizeof(PyDictObject))},
        {"ascii", static_cast<Py_ssize_t>(sizeof(PyASCIIObject))},
        {"compact_unicode", static_cast<Py_ssize_t>(sizeof(PyCompactUnicodeObject))},
        {"str", static_cast<Py_ssize_t>(sizeof(PyUnicodeObject))},
        {"list", static_cast<Py_ssize_t>(sizeof(PyListObject))},
        {"tuple", static_cast<Py_ssize_t>(sizeof(PyTupleObject))},
        {"tuple.ob_item", static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item))},
        {"pointer", static_cast<Py_ssize_t>(sizeof(PyObject*))},
        {"hex_version", static_cast<Py_ssize_t>(PY_VERSION_HEX)},
    };
    OwnedRef found = OwnedRef::steal(PyDict_New());
    if (!found) {
        return nullptr;
    }
    for (const Fact& fact : facts) {
        OwnedRef value = OwnedRef::steal(PyLong_FromSsize_t(fact.value));
        if (!value || PyDict_SetItemString(found.get(), fact.name, value.get()) < 0) {
            return nullptr;
        }
    }
    return found.release();
}

// What the profile function saw, a list of (what, event, tracing,
// profile function is this one's, profile object is the one given) tuples.
PyObject* seen = nullptr;

int record(PyObject* object, PyFrameObject*, int what, PyObject*)
{
    PyThreadState* thread = PyThreadState_Get();
    if (what != PyTrace_C_CALL && what != PyTrace_C_RETURN) {
        return 0;
    }
    OwnedRef entry =
        OwnedRef::steal(Py_BuildValue("(iiiOO)", what, thread_event(thread), thread->tracing,
                                      thread->c_profilefunc == &record ? Py_True : Py_False,
                                      thread->c_profileobj == object ? Py_True : Py_False));
    if (!entry || PyList_Append(seen, entry.get()) < 0) {
        return -1;
    }
    return 0;
}

// profile_calls(callable) -> list: calls callable() with this module's
// profile function set (its profile object the callable), and returns what
// that saw at each call of a built-in function and each return from one:
// (what, the thread's event, its tracing count, whether c_profilefunc and
// c_profileobj are the ones set). The profile function is unset afterwards.
PyObject* profile_calls(PyObject*, PyObject* callable)
{
    OwnedRef list = OwnedRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    seen = list.get();
    PyEval_SetProfile(&record, callable);
    OwnedRef result = OwnedRef::steal(PyObject_CallNoArgs(callable));
    PyEval_SetProfile(nullptr, nullptr);
    seen = nullptr;
    if (!result) {
        return nullptr;
    }
    return list.release();
}

// thread_fields() -> (handled exception, tracing count, tracing count
// inside PyThreadState_EnterTracing): the thread state's fields as the
// module reads them, outside any profile function.
PyObject* thread_fields(PyObject*, PyObject*)
{
    PyThreadState* thread = PyThreadState_Get();
    PyObject* handled = thread->exc_info->exc_value;
    const int outside = thread->tracing;
    PyThreadState_EnterTracing(thread);
    const int inside = thread->tracing;
    PyThreadState_LeaveTracing(thread);
    return Py_BuildValue("(Oii)", handled != nullptr ? handled : Py_None, outside, inside);
}

PyMethodDef probe_methods[] = {
    {"layout", layout, METH_NOARGS, nullptr},
    {"profile_calls", profile_calls, METH_O, nullptr},
    {"thread_fields", thread_fields, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_definition = {
    PyModuleDef_HEAD_INIT,
    "_pyxll_abi_probe",
    nullptr,
    0,
    probe_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__pyxll_abi_probe(void)
{
    return PyModuleDef_Init(&probe_definition);
}
