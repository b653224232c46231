/* The floors against which the benchmark measures mossgrove.pyxll: the same
 * work as its two functions, written by hand as plainly and cheaply as the
 * interpreter's public interface allows, with nothing else around it.
 *
 *   modules(), modules_noargs(), modules_vectorcall()
 *              a new list of five strings made once at import, as a
 *              built-in function of the fast-call convention (which the
 *              interpreter's specialised call invokes directly), as one of
 *              the no-argument convention (which it reaches through the
 *              function's vector entry, behind a recursion guard), and as
 *              an object of a type of its own with a vector entry, the way
 *              any callable that is not a built-in function is called
 *              (mossgrove.pyxll's functions are); the interpreter reports a
 *              built-in function's calls to the profilers itself, so the
 *              object of its own type first tests, as cheaply as the public
 *              headers allow, whether a profiler must be told of its call
 *              (the reporting itself is not measured); the benchmark takes
 *              the cheapest as the floor;
 *   ribbon()   the reads and calls of mossgrove.pyxll.ribbon(): os,
 *              os.path, os.path.join, os.path.dirname and __file__ read at
 *              every call from a globals dictionary that prepare() fills and
 *              from the modules' dictionaries, each read through a cache
 *              that holds while its dictionary is unchanged (the version
 *              tag up to 3.13, a dictionary watcher from 3.14, where the tag
 *              is gone); the builtin open captured once; then the with
 *              statement's steps over the file (__exit__ looked up on the
 *              type and bound, __enter__ called as the type's method), read
 *              through the method look-up, and __exit__(None, None, None);
 *              each call inside the interpreter's recursion guard, as the
 *              module's are (PyObject_Call makes its own around a call
 *              slot; PyObject_Vectorcall makes none); returns (path, text);
 *   prepare(module_file)
 *              fills the globals with os and __file__ and captures open;
 *   mark()     does nothing; the benchmark runs callgrind with
 *              --dump-before=pyxll_floor_mark to cut its profile at each call.
 *
 * Only the normal path is the floor's business: on a failure each step
 * releases what it holds and returns null.
 *
 * Built by benchmarks/run.sh for the benchmark only.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <stdint.h>

static PyObject* module_names[5];
static PyObject* globals;
static PyObject* builtins_module;
static PyObject* open_function;
static PyObject* none_triple;
static PyObject* os_name;
static PyObject* path_name;
static PyObject* join_name;
static PyObject* dirname_name;
static PyObject* file_name_key;
static PyObject* ribbon_folder;
static PyObject* ribbon_file_name;
static PyObject* enter_name;
static PyObject* read_name;
static PyObject* exit_name;

static PyObject* build_names(void)
{
    PyObject* names = PyList_New(5);
    Py_ssize_t i;
    if (names == NULL) {
        return NULL;
    }
    for (i = 0; i < 5; ++i) {
        Py_INCREF(module_names[i]);
        PyList_SET_ITEM(names, i, module_names[i]);
    }
    return names;
}

static PyObject* floor_modules(PyObject* self, PyObject* const* args, Py_ssize_t count)
{
    (void)self;
    (void)args;
    if (count != 0) {
        PyErr_Format(PyExc_TypeError, "modules() takes no arguments (%zd given)", count);
        return NULL;
    }
    return build_names();
}

static PyObject* floor_modules_noargs(PyObject* self, PyObject* unused)
{
    (void)self;
    (void)unused;
    return build_names();
}

/* The running thread's state: from 3.13 the thread-local read alone
 * (PyThreadState_Get also tests that there is one). */
#if PY_VERSION_HEX >= 0x030D0000
#define CURRENT_THREAD() PyThreadState_GetUnchecked()
#else
#define CURRENT_THREAD() PyThreadState_Get()
#endif

/* A type of its own, called through its vector entry. */
typedef struct {
    PyObject_HEAD vectorcallfunc vectorcall;
} ListMaker;

#if PY_VERSION_HEX >= 0x030D0000
/* 3.13 on, cProfile listens to sys.monitoring in the profiler tool's slot
 * (2): the thread state's eval_breaker word at which that tool was last seen
 * not listening for start events (its high bits, the instrumentation
 * version, move with every change of any tool's events), or UINTPTR_MAX. */
static uintptr_t quiet_breaker = UINTPTR_MAX;

static void look_at_profiler_tool(PyThreadState* thread)
{
    static const uint8_t start_event[1] = {PY_MONITORING_EVENT_PY_START};
    PyMonitoringState state[1] = {{0, 0}};
    uint64_t version = 0;
    (void)PyMonitoring_EnterScope(state, &version, start_event, 1);
    (void)PyMonitoring_ExitScope();
    quiet_breaker = (state[0].active & (1U << 2)) != 0 ? UINTPTR_MAX : thread->eval_breaker;
}
#endif

/* Whether the call must be reported: a profile function is set on the
 * thread, or (3.13 on) the profiler tool may listen. */
static int must_report(PyThreadState* thread)
{
#if PY_VERSION_HEX >= 0x030D0000
    return ((uintptr_t)thread->c_profilefunc | (thread->eval_breaker ^ quiet_breaker)) != 0;
#else
    return thread->c_profilefunc != NULL;
#endif
}

static PyObject* list_maker_call(PyObject* self, PyObject* const* args, size_t nargsf,
                                 PyObject* keyword_names)
{
    PyThreadState* thread;
    (void)self;
    (void)args;
    if (((uintptr_t)keyword_names | PyVectorcall_NARGS(nargsf)) != 0) {
        PyErr_SetString(PyExc_TypeError, "modules() takes no arguments");
        return NULL;
    }
    thread = CURRENT_THREAD();
    if (must_report(thread)) {
        /* Telling the profilers is not the floor's business: it only looks
         * again whether the profiler tool listens. */
#if PY_VERSION_HEX >= 0x030D0000
        look_at_profiler_tool(thread);
#endif
    }
    return build_names();
}

static PyTypeObject list_maker_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "pyxll_floor.ListMaker",
    .tp_basicsize = sizeof(ListMaker),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_vectorcall_offset = offsetof(ListMaker, vectorcall),
    .tp_call = PyVectorcall_Call,
};

/* --- cached reads ----------------------------------------------------- */

/* One per place that reads a name: its last search's result (borrowed from
 * the dictionary) holds while the dictionary's stamp is the one seen then. */
typedef struct {
    uint64_t stamp; /* 0 matches no dictionary */
    PyObject* value;
} Site;

static Site os_site, file_site, path_site, join_site, dirname_site;

#if PY_VERSION_HEX >= 0x030E0000
/* 3.14 on: one generation for every watched dictionary, moved by any change
 * to any of them (the watcher runs before the change is made). */
static int watcher_id = -1;
static uint64_t generation = 1;

static int on_dictionary_event(PyDict_WatchEvent event, PyObject* dictionary, PyObject* key,
                               PyObject* new_value)
{
    (void)event;
    (void)dictionary;
    (void)key;
    (void)new_value;
    ++generation;
    return 0;
}

static uint64_t stamp_of(PyObject* dictionary)
{
    (void)dictionary;
    return generation;
}

/* Watched before its first search: 0 or -1 with an exception set. */
static int watch(PyObject* dictionary)
{
    return PyDict_Watch(watcher_id, dictionary);
}
#else
static uint64_t stamp_of(PyObject* dictionary)
{
    /* Deprecated from 3.12, still kept up to date through 3.13. */
#if PY_VERSION_HEX >= 0x030C0000 && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return ((PyDictObject*)dictionary)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000 && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

static int watch(PyObject* dictionary)
{
    (void)dictionary;
    return 0;
}
#endif

/* name in dictionary through site, borrowed; null when absent (with an
 * exception set if the search failed). */
static PyObject* find(PyObject* dictionary, PyObject* name, Site* site)
{
    const uint64_t stamp = stamp_of(dictionary);
    if (stamp != site->stamp) {
        PyObject* found;
        if (watch(dictionary) < 0) {
            return NULL;
        }
        found = PyDict_GetItemWithError(dictionary, name);
        if (found == NULL && PyErr_Occurred()) {
            return NULL;
        }
        site->value = found;
        site->stamp = stamp_of(dictionary);
    }
    return site->value;
}

/* A global: the globals, then the builtins. New reference. */
static PyObject* read_global(PyObject* name, Site* site)
{
    PyObject* value = find(globals, name, site);
    if (value != NULL) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred()) {
        return NULL;
    }
    return PyObject_GetAttr(builtins_module, name);
}

/* An attribute: through site when object is a module whose type has no
 * such attribute, else the ordinary read. New reference. */
static PyObject* read_attribute(PyObject* object, PyObject* name, Site* site)
{
    if (Py_IS_TYPE(object, &PyModule_Type)) {
        PyObject* dictionary = PyModule_GetDict(object);
        if (stamp_of(dictionary) == site->stamp || _PyType_Lookup(&PyModule_Type, name) == NULL) {
            PyObject* value = find(dictionary, name, site);
            if (value != NULL) {
                Py_INCREF(value);
                return value;
            }
            PyErr_Clear();
        }
    }
    return PyObject_GetAttr(object, name);
}

/* os.path.<name>. New reference. */
static PyObject* os_path_function(PyObject* name, Site* function_site)
{
    PyObject* os = read_global(os_name, &os_site);
    PyObject* path;
    PyObject* function;
    if (os == NULL) {
        return NULL;
    }
    path = read_attribute(os, path_name, &path_site);
    Py_DECREF(os);
    if (path == NULL) {
        return NULL;
    }
    function = read_attribute(path, name, function_site);
    Py_DECREF(path);
    return function;
}

/* --- ribbon() ------------------------------------------------------------ */

/* The recursion guard around a call, as cheaply as the public headers allow:
 * up to 3.13 the count in the thread state (3.11's recursion_remaining,
 * 3.12's and 3.13's c_recursion_remaining) while it is above 0, the
 * interpreter's call otherwise; from 3.14, which guards by the stack pointer
 * against limits the public headers do not show, the interpreter's calls,
 * with no thread state fetched here. ribbon() fetches the thread state once
 * and hands it to each call: they all run on its thread. */
#if PY_VERSION_HEX >= 0x030E0000
#define GUARD_THREAD() NULL
#else
#define GUARD_THREAD() CURRENT_THREAD()
#endif

/* 0, or -1 with RecursionError set. */
static int enter_guard(PyThreadState* thread)
{
#if PY_VERSION_HEX >= 0x030E0000
    (void)thread;
#else
#if PY_VERSION_HEX >= 0x030C0000
    int* remaining = &thread->c_recursion_remaining;
#else
    int* remaining = &thread->recursion_remaining;
#endif
    if (*remaining > 0) {
        --*remaining;
        return 0;
    }
#endif
    return Py_EnterRecursiveCall(" while calling a Python object") != 0 ? -1 : 0;
}

static void leave_guard(PyThreadState* thread)
{
#if PY_VERSION_HEX >= 0x030E0000
    (void)thread;
    Py_LeaveRecursiveCall();
#elif PY_VERSION_HEX >= 0x030C0000
    ++thread->c_recursion_remaining;
#else
    ++thread->recursion_remaining;
#endif
}

static PyObject* guarded_vectorcall(PyThreadState* thread, PyObject* callable,
                                    PyObject* const* arguments, size_t nargsf)
{
    PyObject* result;
    if (enter_guard(thread) < 0) {
        return NULL;
    }
    result = PyObject_Vectorcall(callable, arguments, nargsf, NULL);
    leave_guard(thread);
    return result;
}

static PyObject* call1(PyThreadState* thread, PyObject* callable, PyObject* argument)
{
    PyObject* arguments[2] = {NULL, argument};
    return guarded_vectorcall(thread, callable, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

static PyObject* ribbon_path(PyThreadState* thread)
{
    PyObject* join;
    PyObject* dirname;
    PyObject* module_file;
    PyObject* directory;
    PyObject* path;
    PyObject* join_arguments[4];

    join = os_path_function(join_name, &join_site);
    if (join == NULL) {
        return NULL;
    }
    dirname = os_path_function(dirname_name, &dirname_site);
    if (dirname == NULL) {
        Py_DECREF(join);
        return NULL;
    }
    module_file = read_global(file_name_key, &file_site);
    if (module_file == NULL) {
        Py_DECREF(dirname);
        Py_DECREF(join);
        return NULL;
    }
    directory = call1(thread, dirname, module_file);
    Py_DECREF(module_file);
    Py_DECREF(dirname);
    if (directory == NULL) {
        Py_DECREF(join);
        return NULL;
    }
    join_arguments[0] = NULL;
    join_arguments[1] = directory;
    join_arguments[2] = ribbon_folder;
    join_arguments[3] = ribbon_file_name;
    path = guarded_vectorcall(thread, join, join_arguments + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    Py_DECREF(directory);
    Py_DECREF(join);
    return path;
}

/* The with statement's entry over file: __exit__ bound first, then
 * __enter__ called. Returns what __enter__ returned and sets *exit. */
static PyObject* enter_block(PyThreadState* thread, PyObject* file, PyObject** exit)
{
    PyTypeObject* type = Py_TYPE(file);
    PyObject* exit_descriptor = _PyType_Lookup(type, exit_name);
    PyObject* enter_descriptor;
    PyObject* entered;
    descrgetfunc bind;
    if (exit_descriptor == NULL) {
        PyErr_SetObject(PyExc_AttributeError, exit_name);
        return NULL;
    }
    bind = Py_TYPE(exit_descriptor)->tp_descr_get;
    if (bind != NULL) {
        *exit = bind(exit_descriptor, file, (PyObject*)type);
        if (*exit == NULL) {
            return NULL;
        }
    } else {
        Py_INCREF(exit_descriptor);
        *exit = exit_descriptor;
    }
    enter_descriptor = _PyType_Lookup(type, enter_name);
    if (enter_descriptor != NULL
        && PyType_HasFeature(Py_TYPE(enter_descriptor), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        Py_INCREF(enter_descriptor);
        entered = call1(thread, enter_descriptor, file);
        Py_DECREF(enter_descriptor);
    } else {
        entered = PyObject_CallMethodNoArgs(file, enter_name);
    }
    if (entered == NULL) {
        Py_CLEAR(*exit);
    }
    return entered;
}

static PyObject* floor_ribbon(PyObject* self, PyObject* unused)
{
    PyObject* path;
    PyObject* file;
    PyObject* exit = NULL;
    PyObject* fh;
    PyObject* text;
    PyObject* exit_result;
    PyObject* result;
    PyObject* read_arguments[1];
    PyThreadState* thread;
    (void)self;
    (void)unused;
    if (globals == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "prepare() has not been called");
        return NULL;
    }

    thread = GUARD_THREAD();
    path = ribbon_path(thread);
    if (path == NULL) {
        return NULL;
    }
    file = call1(thread, open_function, path);
    if (file == NULL) {
        Py_DECREF(path);
        return NULL;
    }
    fh = enter_block(thread, file, &exit);
    Py_DECREF(file);
    if (fh == NULL) {
        Py_DECREF(path);
        return NULL;
    }
    read_arguments[0] = fh;
    if (enter_guard(thread) < 0) {
        text = NULL;
    } else {
        text = PyObject_VectorcallMethod(read_name, read_arguments,
                                         1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        leave_guard(thread);
    }
    Py_DECREF(fh);
    if (text == NULL) {
        Py_DECREF(exit);
        Py_DECREF(path);
        return NULL;
    }
    exit_result = PyObject_Call(exit, none_triple, NULL);
    Py_DECREF(exit);
    if (exit_result == NULL) {
        Py_DECREF(text);
        Py_DECREF(path);
        return NULL;
    }
    Py_DECREF(exit_result);

    result = PyTuple_New(2);
    if (result == NULL) {
        Py_DECREF(text);
        Py_DECREF(path);
        return NULL;
    }
    PyTuple_SET_ITEM(result, 0, path);
    PyTuple_SET_ITEM(result, 1, text);
    return result;
}

static PyObject* floor_prepare(PyObject* self, PyObject* module_file)
{
    PyObject* os_module;
    PyObject* filled;
    (void)self;
    if (!PyUnicode_Check(module_file)) {
        PyErr_SetString(PyExc_TypeError, "prepare() takes the module's file name, a str");
        return NULL;
    }
    os_module = PyImport_ImportModule("os");
    if (os_module == NULL) {
        return NULL;
    }
    filled = PyDict_New();
    if (filled == NULL || PyDict_SetItem(filled, os_name, os_module) < 0
        || PyDict_SetItem(filled, file_name_key, module_file) < 0) {
        Py_XDECREF(filled);
        Py_DECREF(os_module);
        return NULL;
    }
    Py_DECREF(os_module);
    Py_XSETREF(globals, filled);
    Py_XSETREF(builtins_module, PyImport_ImportModule("builtins"));
    if (builtins_module == NULL) {
        return NULL;
    }
    Py_XSETREF(open_function, PyObject_GetAttrString(builtins_module, "open"));
    if (open_function == NULL) {
        return NULL;
    }
    os_site.stamp = file_site.stamp = path_site.stamp = join_site.stamp = dirname_site.stamp = 0;
    Py_RETURN_NONE;
}

PyObject* pyxll_floor_mark(PyObject* self, PyObject* unused)
{
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static PyMethodDef floor_methods[] = {
    {"modules", (PyCFunction)(void (*)(void))floor_modules, METH_FASTCALL,
     "A new list of the five module names (fast-call convention)."},
    {"modules_noargs", floor_modules_noargs, METH_NOARGS,
     "A new list of the five module names (no-argument convention)."},
    {"ribbon", floor_ribbon, METH_NOARGS, "The reads and calls of ribbon(), by hand."},
    {"prepare", floor_prepare, METH_O, "Fills the globals of ribbon() and captures open."},
    {"mark", pyxll_floor_mark, METH_NOARGS, "Does nothing: a cut for callgrind."},
    {NULL, NULL, 0, NULL},
};

static PyObject* interned(const char* text)
{
    PyObject* string = PyUnicode_InternFromString(text);
    if (string != NULL) {
        (void)PyObject_Hash(string);
    }
    return string;
}

static int make_constants(void)
{
    static const char* const names[5] = {
        "mossgrove.data", "mossgrove.optimize", "mossgrove.params",
        "mossgrove.plot", "mossgrove.risk",
    };
    int i;
    for (i = 0; i < 5; ++i) {
        Py_XSETREF(module_names[i], PyUnicode_FromString(names[i]));
        if (module_names[i] == NULL) {
            return -1;
        }
    }
    os_name = interned("os");
    path_name = interned("path");
    join_name = interned("join");
    dirname_name = interned("dirname");
    file_name_key = interned("__file__");
    ribbon_folder = interned("ribbon");
    ribbon_file_name = PyUnicode_FromString("ribbon.xml");
    enter_name = interned("__enter__");
    read_name = interned("read");
    exit_name = interned("__exit__");
    none_triple = PyTuple_Pack(3, Py_None, Py_None, Py_None);
    if (os_name == NULL || path_name == NULL || join_name == NULL || dirname_name == NULL
        || file_name_key == NULL || ribbon_folder == NULL || ribbon_file_name == NULL
        || enter_name == NULL || read_name == NULL || exit_name == NULL || none_triple == NULL) {
        return -1;
    }
#if PY_VERSION_HEX >= 0x030E0000
    watcher_id = PyDict_AddWatcher(on_dictionary_event);
    if (watcher_id < 0) {
        return -1;
    }
#endif
    return 0;
}

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "pyxll_floor", NULL, -1, floor_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_pyxll_floor(void)
{
    PyObject* module;
    ListMaker* maker;
    int added;
    if (make_constants() < 0 || PyType_Ready(&list_maker_type) < 0) {
        return NULL;
    }
    module = PyModule_Create(&floor_module);
    if (module == NULL) {
        return NULL;
    }
    maker = PyObject_New(ListMaker, &list_maker_type);
    if (maker == NULL) {
        Py_DECREF(module);
        return NULL;
    }
    maker->vectorcall = list_maker_call;
    added = PyModule_AddObjectRef(module, "modules_vectorcall", (PyObject*)maker);
    Py_DECREF(maker);
    if (added < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
