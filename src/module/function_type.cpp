#include "module/function_type.hpp"

#include <cstddef>


namespace {

struct FunctionObject {
    PyObject_HEAD
    PyMethodDef* method;
    PyObject* module_name;
    PyObject* qualified_name;
    PyObject* globals;
    PyObject* code;
    PyObject* dict;         // made on first use
    PyObject* annotations;  // made on first use
    PyObject* weak_references;
    vectorcallfunc vectorcall;
};

FunctionObject* as_function(PyObject* object)
{
    return reinterpret_cast<FunctionObject*>(object);
}

// Calls arrive here without an argument tuple, from the interpreter's
// vectorcall and, through PyVectorcall_Call, from tp_call.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* /*args*/, size_t nargsf,
                              PyObject* keyword_names)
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

// The fields that hold a reference of the function's own, in the order the
// collector visits and clears them.
PyObject* FunctionObject::*const owned_fields[] = {
    &FunctionObject::module_name, &FunctionObject::qualified_name, &FunctionObject::globals,
    &FunctionObject::code,        &FunctionObject::dict,           &FunctionObject::annotations,
};

int function_traverse(PyObject* object, visitproc visit, void* arg)
{
    FunctionObject* function = as_function(object);
    for (PyObject* FunctionObject::*field : owned_fields) {
        Py_VISIT(function->*field);
    }
    return 0;
}

int function_clear(PyObject* object)
{
    FunctionObject* function = as_function(object);
    for (PyObject* FunctionObject::*field : owned_fields) {
        Py_CLEAR(function->*field);
    }
    return 0;
}

void function_dealloc(PyObject* object)
{
    PyObject_GC_UnTrack(object);
    if (as_function(object)->weak_references != nullptr) {
        PyObject_ClearWeakRefs(object);
    }
    function_clear(object);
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

PyObject* new_reference_or_none(PyObject* value)
{
    PyObject* result = value != nullptr ? value : Py_None;
    Py_INCREF(result);
    return result;
}

PyObject* get_name(PyObject* object, void*)
{
    return PyUnicode_FromString(as_function(object)->method->ml_name);
}

PyObject* get_qualified_name(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->qualified_name);
}

PyObject* get_module_name(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->module_name);
}

PyObject* get_doc(PyObject* object, void*)
{
    const char* doc = as_function(object)->method->ml_doc;
    if (doc == nullptr) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(doc);
}

PyObject* get_globals(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->globals);
}

PyObject* get_code(PyObject* object, void*)
{
    return new_reference_or_none(as_function(object)->code);
}

PyObject* get_none(PyObject*, void*)
{
    Py_RETURN_NONE;
}

PyObject* get_annotations(PyObject* object, void*)
{
    FunctionObject* function = as_function(object);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    Py_INCREF(function->annotations);
    return function->annotations;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualified_name, nullptr, nullptr, nullptr},
    {"__module__", get_module_name, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject function_type_object = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "mossgrove.pyxll.function",               // tp_name
    sizeof(FunctionObject),                   // tp_basicsize
    0,                                        // tp_itemsize
    function_dealloc,                         // tp_dealloc
    offsetof(FunctionObject, vectorcall),     // tp_vectorcall_offset
    nullptr,                                  // tp_getattr
    nullptr,                                  // tp_setattr
    nullptr,                                  // tp_as_async
    function_repr,                            // tp_repr
    nullptr,                                  // tp_as_number
    nullptr,                                  // tp_as_sequence
    nullptr,                                  // tp_as_mapping
    nullptr,                                  // tp_hash
    nullptr,                                  // tp_call: set by ready_function_type
    nullptr,                                  // tp_str
    nullptr,                                  // tp_getattro: set by ready_function_type
    nullptr,                                  // tp_setattro: set by ready_function_type
    nullptr,                                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,    // tp_flags
    nullptr,                                  // tp_doc
    function_traverse,                        // tp_traverse
    function_clear,                           // tp_clear
    nullptr,                                  // tp_richcompare
    offsetof(FunctionObject, weak_references),  // tp_weaklistoffset
    nullptr,                                  // tp_iter
    nullptr,                                  // tp_iternext
    nullptr,                                  // tp_methods
    nullptr,                                  // tp_members
    function_getset,                          // tp_getset
    nullptr,                                  // tp_base
    nullptr,                                  // tp_dict
    function_descr_get,                       // tp_descr_get
    nullptr,                                  // tp_descr_set
    offsetof(FunctionObject, dict),           // tp_dictoffset
    nullptr,                                  // tp_init
    nullptr,                                  // tp_alloc
    nullptr,                                  // tp_new
    nullptr,                                  // tp_free
    nullptr,                                  // tp_is_gc
    nullptr,                                  // tp_bases
    nullptr,                                  // tp_mro
    nullptr,                                  // tp_cache
    nullptr,                                  // tp_subclasses
    nullptr,                                  // tp_weaklist
    nullptr,                                  // tp_del
    0,                                        // tp_version_tag
    nullptr,                                  // tp_finalize
    nullptr,                                  // tp_vectorcall
};

}  // namespace

OwnedRef ready_function_type()
{
    // The interpreter's own functions, assigned here rather than in the
    // table: on Windows a static initialiser would hold the address of the
    // library's import stub, which the interpreter's fast paths (and this
    // module's own tp_getattro checks) would not recognise.
    function_type_object.tp_call = PyVectorcall_Call;
    function_type_object.tp_getattro = PyObject_GenericGetAttr;
    function_type_object.tp_setattro = PyObject_GenericSetAttr;
    if (PyType_Ready(&function_type_object) < 0) {
        return OwnedRef();
    }
    return OwnedRef::new_reference(reinterpret_cast<PyObject*>(&function_type_object));
}

OwnedRef new_function_object(PyMethodDef* method, PyObject* qualified_name, PyObject* module_name,
                             PyObject* globals, PyObject* code)
{
    FunctionObject* function = PyObject_GC_New(FunctionObject, &function_type_object);
    if (function == nullptr) {
        return OwnedRef();
    }
    function->method = method;
    Py_INCREF(module_name);
    function->module_name = module_name;
    Py_INCREF(qualified_name);
    function->qualified_name = qualified_name;
    Py_INCREF(globals);
    function->globals = globals;
    Py_INCREF(code);
    function->code = code;
    function->dict = nullptr;
    function->annotations = nullptr;
    function->weak_references = nullptr;
    function->vectorcall = function_vectorcall;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(function));
    return OwnedRef::steal(reinterpret_cast<PyObject*>(function));
}
