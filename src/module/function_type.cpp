#include "module/function_type.hpp"

#include <cstddef>
#include <cstdint>

#include <structmember.h>

#include "module/interpreter_api.hpp"
#include "module/module_state.hpp"
#include "module/profile_events.hpp"

namespace {

struct FunctionObject {
    PyObject_HEAD PyMethodDef* method;
    PyObject* name;            // __name__: a str, never null
    PyObject* qualified_name;  // __qualname__: a str, never null
    PyObject* module_name;     // __module__: any object; null reads as None
    PyObject* doc;             // __doc__: any object; null reads as None
    PyObject* globals;
    PyObject* builtins;  // the builtins namespace the body runs with
    PyObject* code;
    PyObject* dict;         // made on first use
    PyObject* annotations;  // made on first use
    PyObject* annotate;     // __annotate__ (3.14 on): a callable; null reads as None
    PyObject* type_params;  // __type_params__ (3.12 on): a tuple; null reads as ()
    PyObject* weak_references;
    PyObject* profiled_as;  // the built-in function that profile events name
    vectorcallfunc vectorcall;
};

FunctionObject* as_function(PyObject* object)
{
    return reinterpret_cast<FunctionObject*>(object);
}

// The call with its argument checks. The error texts name the record,
// whatever __name__ has been set to.
PyObject* checked_call(PyObject* callable, size_t nargsf, PyObject* keyword_names)
{
    FunctionObject* function = as_function(callable);
    if (keyword_names != nullptr && PyTuple_GET_SIZE(keyword_names) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments",
                     function->method->ml_name);
        return nullptr;
    }
    const Py_ssize_t positional_count = PyVectorcall_NARGS(nargsf);
    if (positional_count != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                     function->method->ml_name, positional_count);
        return nullptr;
    }
    return function->method->ml_meth(callable, nullptr);
}

// Calls arrive here without an argument tuple, from the interpreter's
// vectorcall and, through PyVectorcall_Call, from tp_call. The host's call
// (no arguments) with no profiler on the thread goes straight to the body,
// at the cost of one test of the arguments, fetching the thread state and
// one test of its fields (must_report_call); every other call takes the
// longer way, which checks the arguments and reports to the profile
// function and the profiler tool, if any.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* /*args*/, size_t nargsf,
                              PyObject* keyword_names)
{
    FunctionObject* function = as_function(callable);
    // No keyword names and no positional arguments, in one test.
    const bool no_arguments =
        (reinterpret_cast<std::uintptr_t>(keyword_names) | PyVectorcall_NARGS(nargsf)) == 0;
    if (!no_arguments) {
        return call_with_profile_events(function->profiled_as, function->code, checked_call,
                                        callable, nargsf, keyword_names);
    }
    if (must_report_call(current_thread_state())) {
        return call_with_profile_events(function->profiled_as, function->code, checked_call,
                                        callable, 0, nullptr);
    }
    return function->method->ml_meth(callable, nullptr);
}

// The fields that hold a reference of the function's own and can take part
// in a cycle, in the order the collector visits and clears them.
PyObject* FunctionObject::* const cyclic_fields[] = {
    &FunctionObject::module_name, &FunctionObject::doc,         &FunctionObject::globals,
    &FunctionObject::builtins,    &FunctionObject::dict,        &FunctionObject::annotations,
    &FunctionObject::annotate,    &FunctionObject::type_params,
};

// The others: the names are strings, and the code object and the built-in
// function (whose module is a string) hold none of the function's
// referents. The clear step keeps them, so that repr, the attribute reads
// and the call still work on a cleared function.
PyObject* FunctionObject::* const acyclic_fields[] = {
    &FunctionObject::name,
    &FunctionObject::qualified_name,
    &FunctionObject::code,
    &FunctionObject::profiled_as,
};

int function_traverse(PyObject* object, visitproc visit, void* arg)
{
    FunctionObject* function = as_function(object);
    for (PyObject* FunctionObject::* field : cyclic_fields) {
        Py_VISIT(function->*field);
    }
    for (PyObject* FunctionObject::* field : acyclic_fields) {
        Py_VISIT(function->*field);
    }
    return 0;
}

int function_clear(PyObject* object)
{
    FunctionObject* function = as_function(object);
    for (PyObject* FunctionObject::* field : cyclic_fields) {
        Py_CLEAR(function->*field);
    }
    return 0;
}

void function_dealloc(PyObject* object)
{
    PyObject_GC_UnTrack(object);
    FunctionObject* function = as_function(object);
    if (function->weak_references != nullptr) {
        PyObject_ClearWeakRefs(object);
    }
    function_clear(object);
    for (PyObject* FunctionObject::* field : acyclic_fields) {
        Py_CLEAR(function->*field);
    }
    PyObject_GC_Del(object);
}

// Stored on a class and read through an instance it binds like a method.
PyObject* function_descr_get(PyObject* function, PyObject* instance, PyObject* /*owner*/)
{
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(function);
        return function;
    }
    return PyMethod_New(function, instance);
}

PyObject* function_repr(PyObject* object)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(object)->qualified_name, object);
}

OwnedRef new_reference_or_none(PyObject* value)
{
    return OwnedRef::new_reference(value != nullptr ? value : Py_None);
}

PyObject* get_name(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->name).release();
}

// __name__ and __qualname__ take a str only, and cannot be deleted.
[[nodiscard]] int set_name_field(PyObject*& field, PyObject* value, const char* message)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(field, value);
    return 0;
}

int set_name(PyObject* object, PyObject* value, void*)
{
    return set_name_field(as_function(object)->name, value,
                          "__name__ must be set to a string object");
}

PyObject* get_qualified_name(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->qualified_name).release();
}

int set_qualified_name(PyObject* object, PyObject* value, void*)
{
    return set_name_field(as_function(object)->qualified_name, value,
                          "__qualname__ must be set to a string object");
}

PyObject* get_code(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->code).release();
}

PyObject* get_none(PyObject*, void*)
{
    Py_RETURN_NONE;
}

#ifdef MOSSGROVE_FUNCTIONS_HAVE_ANNOTATE
// What __annotate__ makes of __annotations__ at their first read, as a
// Python function's does: it is called with format 1 (VALUE) and must
// return a dict, which is kept. Null when there is none to call.
[[nodiscard]] int annotations_from_annotate(FunctionObject* function)
{
    PyObject* annotate = function->annotate;  // borrowed
    if (annotate == nullptr) {
        return 0;
    }
    OwnedRef format = OwnedRef::steal(PyLong_FromLong(1));
    if (!format) {
        return -1;
    }
    OwnedRef made = OwnedRef::steal(PyObject_CallOneArg(annotate, format.get()));
    if (!made) {
        return -1;
    }
    if (!PyDict_Check(made.get())) {
        set_annotate_result_error(made.get());
        return -1;
    }
    Py_XSETREF(function->annotations, made.release());
    return 0;
}
#endif

PyObject* get_annotations(PyObject* object, void*)
{
    FunctionObject* function = as_function(object);
#ifdef MOSSGROVE_FUNCTIONS_HAVE_ANNOTATE
    if (function->annotations == nullptr && annotations_from_annotate(function) < 0) {
        return nullptr;
    }
#endif
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    Py_INCREF(function->annotations);
    return function->annotations;
}

// A dict, or None or deletion for a new empty dict at the next read; from
// 3.14 it also drops __annotate__, as a Python function's does.
int set_annotations(PyObject* object, PyObject* value, void*)
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(object)->annotations, value);
#ifdef MOSSGROVE_FUNCTIONS_HAVE_ANNOTATE
    Py_CLEAR(as_function(object)->annotate);
#endif
    return 0;
}

#ifdef MOSSGROVE_FUNCTIONS_HAVE_ANNOTATE
PyObject* get_annotate(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->annotate).release();
}

// A callable, which drops the annotations made so far, or None, which keeps
// them; never deleted.
int set_annotate(PyObject* object, PyObject* value, void*)
{
    FunctionObject* function = as_function(object);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value == Py_None) {
        Py_CLEAR(function->annotate);
        return 0;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(function->annotate, value);
    Py_CLEAR(function->annotations);
    return 0;
}
#endif

#ifdef MOSSGROVE_FUNCTIONS_HAVE_TYPE_PARAMS
PyObject* get_type_params(PyObject* object, void*)
{
    PyObject* type_params = as_function(object)->type_params;
    return type_params != nullptr ? OwnedRef::new_reference(type_params).release()
                                  : OwnedRef::new_reference(module_state.empty_tuple).release();
}

// A tuple (or a subclass) only, and never deleted.
int set_type_params(PyObject* object, PyObject* value, void*)
{
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(object)->type_params, value);
    return 0;
}
#endif

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualified_name, set_qualified_name, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
#ifdef MOSSGROVE_FUNCTIONS_HAVE_ANNOTATE
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
#ifdef MOSSGROVE_FUNCTIONS_HAVE_TYPE_PARAMS
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As a Python function's: __module__ and __doc__ take any object and read
// None once deleted; __globals__ and __builtins__ are read-only.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(FunctionObject, builtins), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference, as built-in and Python functions are: pickle finds
// the object again as the attribute __qualname__ of the module __module__,
// and copy and deepcopy hand back the object itself.
PyObject* function_reduce(PyObject* object, PyObject*)
{
    return new_reference_or_none(as_function(object)->qualified_name).release();
}

// The same call as the type's call slot, described to inspect (and so to
// unittest.mock's autospec, which reads the signature of __call__) as taking
// no arguments. The slot itself stays as it is: f() goes through the vector
// entry, and only an explicit f.__call__() comes here.
PyObject* function_call_method(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* keyword_names)
{
    return function_vectorcall(object, args, static_cast<size_t>(nargs), keyword_names);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_call_method)),
     METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, /)\n--\n\nCall self as a function."},
    {nullptr, nullptr, 0, nullptr},
};

// A type object with nothing but its head: one reference, never released,
// as the interpreter's own static types carry.
constexpr PyTypeObject static_type_head()
{
    PyTypeObject type{};
    type.ob_base.ob_base.ob_refcnt = 1;
    return type;
}

// A static type, filled by name when first made ready: the function objects
// live for the process, so a heap type's per-instance type reference and
// dealloc duties would buy nothing, and readying a static type costs less.
PyTypeObject function_type_object = static_type_head();

}  // namespace

int ready_function_type()
{
    PyTypeObject& type = function_type_object;
    // A later import after a failed exec step finds the type ready: filling
    // it again would clear the flag that tells PyType_Ready it is done.
    if ((type.tp_flags & Py_TPFLAGS_READY) == 0) {
        type.tp_name = "mossgrove.pyxll.function";
        type.tp_basicsize = sizeof(FunctionObject);
        type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL
                        | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE
                        | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        type.tp_dealloc = function_dealloc;
        type.tp_traverse = function_traverse;
        type.tp_clear = function_clear;
        type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        type.tp_dictoffset = offsetof(FunctionObject, dict);
        type.tp_weaklistoffset = offsetof(FunctionObject, weak_references);
        type.tp_repr = function_repr;
        type.tp_descr_get = function_descr_get;
        type.tp_methods = function_methods;
        type.tp_members = function_members;
        type.tp_getset = function_getset;
        // The interpreter's own functions are taken here, at run time: on
        // Windows a static initialiser would hold the address of the
        // library's import stub, which the interpreter's fast paths (and
        // this module's own tp_getattro checks) would not recognise.
        type.tp_call = PyVectorcall_Call;
        type.tp_getattro = PyObject_GenericGetAttr;
        type.tp_setattro = PyObject_GenericSetAttr;
        if (PyType_Ready(&type) < 0) {
            return -1;
        }
    }
    return 0;
}

namespace {

// The builtins namespace that the interpreter gives a function made with
// these globals: their __builtins__ (a module's dictionary, for a module),
// else the interpreter's own.
OwnedRef builtins_of(PyObject* globals)
{
    PyObject* builtins =
        PyDict_GetItemWithError(globals, module_state.strings.dunder_builtins);  // borrowed
    if (builtins == nullptr) {
        if (PyErr_Occurred()) {
            return OwnedRef();
        }
        builtins = PyEval_GetBuiltins();  // borrowed
    } else if (PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);  // borrowed
    }
    return OwnedRef::new_reference(builtins);
}

}  // namespace

OwnedRef new_function_object(PyMethodDef* method, PyObject* qualified_name, PyObject* module_name,
                             PyObject* globals, PyObject* code, PyObject* profiled_as)
{
    OwnedRef name = OwnedRef::steal(PyUnicode_InternFromString(method->ml_name));
    if (!name) {
        return OwnedRef();
    }
    OwnedRef doc = method->ml_doc != nullptr ? OwnedRef::steal(PyUnicode_FromString(method->ml_doc))
                                             : OwnedRef::new_reference(Py_None);
    if (!doc) {
        return OwnedRef();
    }
    OwnedRef builtins = builtins_of(globals);
    if (!builtins) {
        return OwnedRef();
    }
    FunctionObject* function = PyObject_GC_New(FunctionObject, &function_type_object);
    if (function == nullptr) {
        return OwnedRef();
    }
    function->method = method;
    function->name = name.release();
    Py_INCREF(qualified_name);
    function->qualified_name = qualified_name;
    Py_INCREF(module_name);
    function->module_name = module_name;
    function->doc = doc.release();
    Py_INCREF(globals);
    function->globals = globals;
    function->builtins = builtins.release();
    Py_INCREF(code);
    function->code = code;
    function->dict = nullptr;
    function->annotations = nullptr;
    function->annotate = nullptr;
    function->type_params = nullptr;
    function->weak_references = nullptr;
    Py_INCREF(profiled_as);
    function->profiled_as = profiled_as;
    function->vectorcall = function_vectorcall;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(function));
    return OwnedRef::steal(reinterpret_cast<PyObject*>(function));
}
