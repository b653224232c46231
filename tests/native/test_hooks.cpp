// _pyxll_test_hooks: a test-only module, never installed, that reaches the
// parts of the shared machinery no public path reaches: the version test
// under another interpreter version, the traceback code-object cache past
// its first array and under any order of arrival, and a traceback entry
// asked for without a thread state; faulty callees and descriptors; and the
// failing allocator of the fault sweeps. It links its own copy of the shared
// machinery, so its process-wide state is its own.
#include "module/code_object_cache.hpp"
#include "module/interpreter_checks.hpp"
#include "module/module_state.hpp"
#include "module/owned_ref.hpp"
#include "module/pending_exception.hpp"
#include "module/traceback_entries.hpp"

#include <cstddef>

#include <structmember.h>

namespace {

// check_version(version: int) -> None: runs the version test as if the
// interpreter's Py_Version were version.
PyObject* check_version(PyObject*, PyObject* argument)
{
    const unsigned long version = PyLong_AsUnsignedLong(argument);
    if (version == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (check_interpreter_version(version) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// add_entry(function_name: str, line: int, exception) -> BaseException:
// makes exception pending, reports it through add_traceback_entry and
// returns the exception that is pending afterwards, with its traceback.
PyObject* add_entry(PyObject*, PyObject* arguments)
{
    const char* function_name = nullptr;
    int line = 0;
    PyObject* exception = nullptr;  // borrowed
    if (!PyArg_ParseTuple(arguments, "siO!", &function_name, &line, PyExc_BaseException,
                          &exception)) {
        return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    add_traceback_entry(function_name, line, source_path_text);
    return PendingException::fetch().take_value().release();
}

// cache_state() -> (capacity, keys, code objects): the cache as it stands.
PyObject* cache_state(PyObject*, PyObject*)
{
    const CodeObjectCache& cache = code_object_cache;
    OwnedRef keys = OwnedRef::steal(PyList_New(cache.entry_count));
    OwnedRef codes = OwnedRef::steal(PyList_New(cache.entry_count));
    if (!keys || !codes) {
        return nullptr;
    }
    for (std::int32_t i = 0; i < cache.entry_count; ++i) {
        PyObject* key = PyLong_FromLong(cache.entries[i].key);
        if (key == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(keys.get(), i, key);
        Py_INCREF(cache.entries[i].code);
        PyList_SET_ITEM(codes.get(), i, cache.entries[i].code);
    }
    return Py_BuildValue("(iOO)", cache.capacity, keys.get(), codes.get());
}

// insert_code(code, line) -> None: enters code under line, as the
// traceback path does after it made a code object.
PyObject* insert_code(PyObject*, PyObject* arguments)
{
    PyObject* code = nullptr;  // borrowed
    int line = 0;
    if (!PyArg_ParseTuple(arguments, "O!i", &PyCode_Type, &code, &line)) {
        return nullptr;
    }
    code_object_cache_insert(code_object_cache, code, line);
    Py_RETURN_NONE;
}

// NullCallable: a faulty callee that returns null and sets no exception, to
// show how the module's calls treat one. The instance null_by_vector is
// reached through vectorcall, null_by_call through the type's call slot.
struct NullCallable {
    PyObject_HEAD vectorcallfunc vectorcall;
};

PyObject* null_vectorcall(PyObject*, PyObject* const*, size_t, PyObject*)
{
    return nullptr;
}

PyObject* null_call(PyObject*, PyObject*, PyObject*)
{
    return nullptr;
}

PyMemberDef null_callable_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NullCallable, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot null_callable_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(null_call)},
    {Py_tp_members, null_callable_members},
    {0, nullptr},
};

PyType_Spec null_callable_spec = {
    "_pyxll_test_hooks.NullCallable",
    sizeof(NullCallable),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    null_callable_slots,
};

int add_null_callable(PyObject* module, PyObject* type, const char* name, vectorcallfunc vectorcall)
{
    NullCallable* callable = PyObject_New(NullCallable, reinterpret_cast<PyTypeObject*>(type));
    if (callable == nullptr) {
        return -1;
    }
    callable->vectorcall = vectorcall;
    OwnedRef owned = OwnedRef::steal(reinterpret_cast<PyObject*>(callable));
    return PyModule_AddObjectRef(module, name, owned.get());
}

// add_entry_without_thread_state() -> None: asks for a traceback entry while
// the thread has no thread state, which the interpreter must refuse loudly.
PyObject* add_entry_without_thread_state(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_RuntimeError, "pending");
    PyThreadState* saved = PyThreadState_Swap(nullptr);  // borrowed
    add_traceback_entry("no thread state", 1, source_path_text);
    PyThreadState_Swap(saved);
    return nullptr;
}

// NullDescriptor: a faulty descriptor whose get-hook returns null and sets
// no exception; the instance null_descriptor.
PyObject* null_descriptor_get(PyObject*, PyObject*, PyObject*)
{
    return nullptr;
}

PyType_Slot null_descriptor_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(null_descriptor_get)},
    {0, nullptr},
};

PyType_Spec null_descriptor_spec = {
    "_pyxll_test_hooks.NullDescriptor",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT,
    null_descriptor_slots,
};

int add_null_descriptor(PyObject* module)
{
    OwnedRef type = OwnedRef::steal(PyType_FromSpec(&null_descriptor_spec));
    if (!type) {
        return -1;
    }
    OwnedRef descriptor = OwnedRef::steal(PyObject_New(PyObject, type.get().as<PyTypeObject>()));
    if (!descriptor) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "null_descriptor", descriptor.get());
}

// --- result_with_error ------------------------------------------------------
// result_with_error() -> tuple: a faulty callee that returns a value and
// leaves an exception set (ValueError "set together with a result"), to show
// how the module's calls treat one. The value is a new 1-tuple holding
// result_with_error_value, whose reference count shows whether a caller
// released it. The call counts no reference itself (the interpreter's
// PyTuple_Pack does): this module is built without Py_DEBUG, and under a debug
// interpreter its own counting would skew the total reference count.
PyObject* result_with_error_value = nullptr;  // borrowed from the module's dictionary

PyObject* result_with_error(PyObject*, PyObject*)
{
    OwnedRef result = OwnedRef::steal(PyTuple_Pack(1, result_with_error_value));
    if (!result) {
        return nullptr;
    }
    PyErr_SetString(PyExc_ValueError, "set together with a result");
    return result.release();
}

int add_result_with_error_value(PyObject* module)
{
    OwnedRef value = OwnedRef::steal(PyUnicode_FromString("returned together with an error"));
    if (!value || PyModule_AddObjectRef(module, "result_with_error_value", value.get()) < 0) {
        return -1;
    }
    result_with_error_value = value.get();  // the module's dictionary holds it from here on
    return 0;
}
// --- end of result_with_error ------------------------------------------------
// --- the failing allocator ---------------------------------------------------
// set_nomemory(start, stop=0) -> None: from now on every allocation of the
// three domains (raw, mem, object) is counted from 1, and those counted past
// start and up to stop (for ever when stop is 0) fail; remove_mem_hooks() ->
// None puts the interpreter's own allocators back; allocation_count() -> int:
// the allocations counted since set_nomemory. The fault sweeps inject their
// failures through these, as _testcapi's functions of the same names do on
// interpreters that ship it. The count is not atomic: like _testcapi's, it is
// meant for one thread at a time.

struct FailingAllocator {
    Py_ssize_t start;
    Py_ssize_t stop;
    Py_ssize_t count;
    bool installed;
    // The interpreter's allocators, each the context of its hooked one.
    PyMemAllocatorEx raw;
    PyMemAllocatorEx mem;
    PyMemAllocatorEx object;
};

FailingAllocator failing_allocator = {0, 0, 0, false, {}, {}, {}};

bool allocation_fails()
{
    failing_allocator.count += 1;
    return failing_allocator.count > failing_allocator.start
           && (failing_allocator.stop <= 0 || failing_allocator.count <= failing_allocator.stop);
}

void* failing_malloc(void* context, size_t size)
{
    PyMemAllocatorEx* real = static_cast<PyMemAllocatorEx*>(context);
    return allocation_fails() ? nullptr : real->malloc(real->ctx, size);
}

void* failing_calloc(void* context, size_t count, size_t size)
{
    PyMemAllocatorEx* real = static_cast<PyMemAllocatorEx*>(context);
    return allocation_fails() ? nullptr : real->calloc(real->ctx, count, size);
}

void* failing_realloc(void* context, void* block, size_t size)
{
    PyMemAllocatorEx* real = static_cast<PyMemAllocatorEx*>(context);
    return allocation_fails() ? nullptr : real->realloc(real->ctx, block, size);
}

void failing_free(void* context, void* block)
{
    PyMemAllocatorEx* real = static_cast<PyMemAllocatorEx*>(context);
    real->free(real->ctx, block);
}

void install_failing_domain(PyMemAllocatorDomain domain, PyMemAllocatorEx& real)
{
    PyMem_GetAllocator(domain, &real);
    PyMemAllocatorEx hooked = {&real, failing_malloc, failing_calloc, failing_realloc,
                               failing_free};
    PyMem_SetAllocator(domain, &hooked);
}

PyObject* set_nomemory(PyObject*, PyObject* arguments)
{
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    if (!PyArg_ParseTuple(arguments, "n|n", &start, &stop)) {
        return nullptr;
    }
    failing_allocator.start = start;
    failing_allocator.stop = stop;
    failing_allocator.count = 0;
    if (!failing_allocator.installed) {
        install_failing_domain(PYMEM_DOMAIN_RAW, failing_allocator.raw);
        install_failing_domain(PYMEM_DOMAIN_MEM, failing_allocator.mem);
        install_failing_domain(PYMEM_DOMAIN_OBJ, failing_allocator.object);
        failing_allocator.installed = true;
    }
    Py_RETURN_NONE;
}

PyObject* remove_mem_hooks(PyObject*, PyObject*)
{
    if (failing_allocator.installed) {
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &failing_allocator.raw);
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &failing_allocator.mem);
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &failing_allocator.object);
        failing_allocator.installed = false;
    }
    Py_RETURN_NONE;
}

PyObject* allocation_count(PyObject*, PyObject*)
{
    return PyLong_FromSsize_t(failing_allocator.count);
}

// --- the failing allocator's end ---------------------------------------------

// run_in_subinterpreter(code) -> int: runs code in a new sub-interpreter of
// this process, as _testcapi's run_in_subinterp does on interpreters that
// ship it, and returns PyRun_SimpleString's status (0, or -1 after printing
// the exception).
PyObject* run_in_subinterpreter(PyObject*, PyObject* code_text)
{
    const char* code = PyUnicode_AsUTF8(code_text);
    if (code == nullptr) {
        return nullptr;
    }
    PyThreadState* calling_thread = PyThreadState_Get();
    PyThreadState_Swap(nullptr);
    PyThreadState* sub_interpreter = Py_NewInterpreter();
    if (sub_interpreter == nullptr) {
        PyThreadState_Swap(calling_thread);
        PyErr_SetString(PyExc_RuntimeError, "no sub-interpreter could be made");
        return nullptr;
    }
    const int status = PyRun_SimpleString(code);
    Py_EndInterpreter(sub_interpreter);
    PyThreadState_Swap(calling_thread);
    return PyLong_FromLong(status);
}

// --- dictionary watchers of another extension ----------------------------------
// add_dict_watcher(callback) -> int: registers a dictionary watcher (3.12 on)
// that calls callback(event, dictionary, key, new_value) for every event of a
// dictionary it watches, event one of "added", "modified", "deleted",
// "cloned", "cleared", "deallocated", key and new_value None where the event
// has none; its id is the interpreter's. watch_dict(id, dictionary) -> None;
// clear_dict_watcher(id) -> None. They stand for another extension whose
// watcher runs Python code while a dictionary is about to change, which the
// module's name caches must survive.
#if PY_VERSION_HEX >= 0x030C0000

constexpr int python_watcher_count = 8;
// The callable of each of this module's watchers, by the place of its
// callback below; null when free.
PyObject* python_watchers[python_watcher_count] = {};
int python_watcher_ids[python_watcher_count] = {};

const char* dict_event_name(PyDict_WatchEvent event)
{
    switch (event) {
    case PyDict_EVENT_ADDED:
        return "added";
    case PyDict_EVENT_MODIFIED:
        return "modified";
    case PyDict_EVENT_DELETED:
        return "deleted";
    case PyDict_EVENT_CLONED:
        return "cloned";
    case PyDict_EVENT_CLEARED:
        return "cleared";
    case PyDict_EVENT_DEALLOCATED:
        return "deallocated";
    }
    return "unknown";
}

// The callback has no argument that tells its watcher: one function per place.
template <int Place>
int call_python_watcher(PyDict_WatchEvent event, PyObject* dictionary, PyObject* key,
                        PyObject* new_value)
{
    PyObject* callable = python_watchers[Place];  // borrowed
    if (callable == nullptr) {
        return 0;
    }
    OwnedRef result = OwnedRef::steal(PyObject_CallFunction(
        callable, "sOOO", dict_event_name(event), dictionary, key != nullptr ? key : Py_None,
        new_value != nullptr ? new_value : Py_None));
    return result ? 0 : -1;
}

const PyDict_WatchCallback python_watcher_callbacks[python_watcher_count] = {
    call_python_watcher<0>, call_python_watcher<1>, call_python_watcher<2>, call_python_watcher<3>,
    call_python_watcher<4>, call_python_watcher<5>, call_python_watcher<6>, call_python_watcher<7>,
};

PyObject* add_dict_watcher(PyObject*, PyObject* callable)
{
    int place = 0;
    while (place < python_watcher_count && python_watchers[place] != nullptr) {
        ++place;
    }
    if (place == python_watcher_count) {
        PyErr_SetString(PyExc_ValueError, "every watcher place of the test hooks is taken");
        return nullptr;
    }
    const int id = PyDict_AddWatcher(python_watcher_callbacks[place]);
    if (id < 0) {
        return nullptr;
    }
    Py_INCREF(callable);
    python_watchers[place] = callable;
    python_watcher_ids[place] = id;
    return PyLong_FromLong(id);
}

PyObject* watch_dict(PyObject*, PyObject* arguments)
{
    int id = 0;
    PyObject* dictionary = nullptr;  // borrowed
    if (!PyArg_ParseTuple(arguments, "iO", &id, &dictionary)) {
        return nullptr;
    }
    if (PyDict_Watch(id, dictionary) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* clear_dict_watcher(PyObject*, PyObject* argument)
{
    int id = 0;
    if (!PyArg_Parse(argument, "i", &id)) {
        return nullptr;
    }
    if (PyDict_ClearWatcher(id) < 0) {
        return nullptr;
    }
    for (int place = 0; place < python_watcher_count; ++place) {
        if (python_watchers[place] != nullptr && python_watcher_ids[place] == id) {
            Py_CLEAR(python_watchers[place]);
        }
    }
    Py_RETURN_NONE;
}

#endif
// --- end of the dictionary watchers -----------------------------------------------

PyMethodDef hook_methods[] = {
    {"result_with_error", result_with_error, METH_NOARGS, nullptr},
    {"add_entry_without_thread_state", add_entry_without_thread_state, METH_NOARGS, nullptr},
    {"check_version", check_version, METH_O, nullptr},
    {"add_entry", add_entry, METH_VARARGS, nullptr},
    {"cache_state", cache_state, METH_NOARGS, nullptr},
    {"insert_code", insert_code, METH_VARARGS, nullptr},
    {"set_nomemory", set_nomemory, METH_VARARGS, nullptr},
    {"remove_mem_hooks", remove_mem_hooks, METH_NOARGS, nullptr},
    {"allocation_count", allocation_count, METH_NOARGS, nullptr},
    {"run_in_subinterpreter", run_in_subinterpreter, METH_O, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"add_dict_watcher", add_dict_watcher, METH_O, nullptr},
    {"watch_dict", watch_dict, METH_VARARGS, nullptr},
    {"clear_dict_watcher", clear_dict_watcher, METH_O, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef hook_definition = {
    PyModuleDef_HEAD_INIT,
    "_pyxll_test_hooks",
    nullptr,
    -1,
    hook_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__pyxll_test_hooks(void)
{
    PyObject* module = PyModule_Create(&hook_definition);
    if (module == nullptr) {
        return nullptr;
    }
    OwnedRef null_callable_type = OwnedRef::steal(PyType_FromSpec(&null_callable_spec));
    if (!null_callable_type
        || add_null_callable(module, null_callable_type.get(), "null_by_vector", null_vectorcall)
               < 0
        || add_null_callable(module, null_callable_type.get(), "null_by_call", nullptr) < 0
        || add_null_descriptor(module) < 0 || add_result_with_error_value(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // Traceback frames take the hook module's globals.
    PyObject* dictionary = PyModule_GetDict(module);  // borrowed
    (void)store_state_field(module_state.module_dictionary, OwnedRef::new_reference(dictionary));
    return module;
}
