/* A native host that embeds CPython 3.11 and reaches mossgrove.pyxll as an
 * application does: it starts Python, imports the module, calls its
 * functions, finalises Python and may start it again in the same process.
 *
 *   host CASE
 *
 * Each case prints what it saw, one line per step, and exits 0 when every
 * step ran; a step whose Python code raised prints the traceback and exits 1.
 * The tests (tests/test_native_host.py) compare the lines.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

/* Imports the module and calls both functions, or tells why the import
 * failed; then a full collection walks the interpreter's object lists. */
static const char import_step[] =
    "import gc, os, sys\n"
    "try:\n"
    "    import mossgrove.pyxll as m\n"
    "except ImportError as error:\n"
    "    print('refused:', error, '| in sys.modules:', 'mossgrove.pyxll' in sys.modules)\n"
    "else:\n"
    "    names = m.modules()\n"
    "    path, text = m.ribbon()\n"
    "    expected = os.path.join(os.path.dirname(m.__file__), 'ribbon', 'ribbon.xml')\n"
    "    print('imported:', names[0], len(names), '| ribbon:', path == expected,\n"
    "          text.startswith('<'))\n"
    "gc.collect()\n";

/* Run first on the thread that starts Python, for call_step to compare. */
static const char remember_thread_step[] = "import threading\n"
                                           "started_on = threading.get_ident()\n";

static const char call_step[] =
    "import threading\n"
    "import mossgrove.pyxll as m\n"
    "names = m.modules()\n"
    "path, text = m.ribbon()\n"
    "print('called:', names[-1], text.startswith('<'),\n"
    "      '| on the thread that started Python:', threading.get_ident() == started_on)\n";

/* An import that fails in the exec step: builtins without open. */
static const char failing_import_step[] =
    "import builtins, sys\n"
    "real_open = builtins.open\n"
    "del builtins.open\n"
    "try:\n"
    "    import mossgrove.pyxll\n"
    "except NameError as error:\n"
    "    print('failed:', error, '| in sys.modules:', 'mossgrove.pyxll' in sys.modules)\n"
    "finally:\n"
    "    builtins.open = real_open\n";

static const char drop_step[] = "import sys\n"
                                "sys.modules.pop('mossgrove.pyxll', None)\n";

static int run(const char* code)
{
    if (PyRun_SimpleString(code) != 0) {
        fprintf(stderr, "a step raised\n");
        return -1;
    }
    fflush(stdout);
    return 0;
}

static int finalise(void)
{
    if (Py_FinalizeEx() < 0) {
        fprintf(stderr, "Py_FinalizeEx failed\n");
        return -1;
    }
    printf("finalised\n");
    fflush(stdout);
    return 0;
}

/* Starts Python, imports, finalises, CYCLES times; drop: the module leaves
 * sys.modules before each finalisation. */
static int restarts(int cycles, int drop)
{
    for (int cycle = 0; cycle < cycles; ++cycle) {
        Py_Initialize();
        if (run(import_step) < 0 || (drop && run(drop_step) < 0) || finalise() < 0) {
            return -1;
        }
    }
    return 0;
}

/* Runs import_step in a new sub-interpreter, which ends afterwards. */
static int in_subinterpreter(void)
{
    PyThreadState* main_state = PyThreadState_Get();
    PyThreadState* sub_state = Py_NewInterpreter();
    if (sub_state == NULL) {
        fprintf(stderr, "Py_NewInterpreter failed\n");
        return -1;
    }
    const int status = run(import_step);
    Py_EndInterpreter(sub_state);
    PyThreadState_Swap(main_state);
    printf("sub-interpreter ended\n");
    fflush(stdout);
    return status;
}

static int subinterpreter_first(void)
{
    Py_Initialize();
    if (in_subinterpreter() < 0 || run(import_step) < 0) {
        return -1;
    }
    return finalise();
}

static int main_first(void)
{
    Py_Initialize();
    if (run(remember_thread_step) < 0 || run(import_step) < 0 || in_subinterpreter() < 0
        || run(call_step) < 0) {
        return -1;
    }
    return finalise();
}

/* Interpreter IDs start again after a restart: the first sub-interpreter of
 * the new start has the ID of the one that imported the module. */
static int subinterpreter_after_restart(void)
{
    Py_Initialize();
    if (in_subinterpreter() < 0 || finalise() < 0) {
        return -1;
    }
    Py_Initialize();
    if (in_subinterpreter() < 0) {
        return -1;
    }
    return finalise();
}

/* Every import of the first interpreter failed; the restarted one is still
 * another interpreter. */
static int failed_import_then_restart(void)
{
    Py_Initialize();
    if (run(failing_import_step) < 0 || finalise() < 0) {
        return -1;
    }
    Py_Initialize();
    if (run(import_step) < 0) {
        return -1;
    }
    return finalise();
}

static void* run_in_thread(void* code)
{
    PyGILState_STATE state = PyGILState_Ensure();
    const int status = run((const char*)code);
    PyGILState_Release(state);
    return status == 0 ? code : NULL;
}

static int in_native_thread(const char* code)
{
    pthread_t thread;
    void* outcome = NULL;
    if (pthread_create(&thread, NULL, run_in_thread, (void*)code) != 0
        || pthread_join(thread, &outcome) != 0) {
        fprintf(stderr, "thread failed\n");
        return -1;
    }
    return outcome == NULL ? -1 : 0;
}

/* The import on a native thread of its own, then calls from three more
 * native threads in turn, while the thread that started Python waits. */
static int threads(void)
{
    Py_Initialize();
    if (run(remember_thread_step) < 0) {
        return -1;
    }
    PyThreadState* main_state = PyEval_SaveThread();
    int status = in_native_thread(import_step);
    for (int turn = 0; turn < 3 && status == 0; ++turn) {
        status = in_native_thread(call_step);
    }
    PyEval_RestoreThread(main_state);
    if (status < 0) {
        return -1;
    }
    return finalise();
}

/* References that the host keeps through the finalisation and never
 * releases afterwards: the interpreter they belong to is gone. */
static PyObject* held[8];

static int hold(int slot, PyObject* object)
{
    if (object == NULL) {
        PyErr_Print();
        return -1;
    }
    held[slot] = object;
    return 0;
}

static int held_through_finalisation(void)
{
    Py_Initialize();
    if (hold(0, PyImport_ImportModule("mossgrove.pyxll")) < 0
        || hold(1, PyObject_GetAttrString(held[0], "modules")) < 0
        || hold(2, PyObject_GetAttrString(held[0], "ribbon")) < 0
        || hold(3, PyObject_CallNoArgs(held[1])) < 0 || hold(4, PyObject_CallNoArgs(held[2])) < 0) {
        return -1;
    }
    /* Without os in the module's globals, ribbon() raises NameError with the
     * module's traceback entry; the host catches it and keeps it. */
    if (PyDict_DelItemString(PyModule_GetDict(held[0]), "os") < 0) {
        PyErr_Print();
        return -1;
    }
    PyObject* result = PyObject_CallNoArgs(held[2]);
    if (result != NULL || !PyErr_ExceptionMatches(PyExc_NameError)) {
        fprintf(stderr, "ribbon() without os did not raise NameError\n");
        return -1;
    }
    PyErr_Fetch(&held[5], &held[6], &held[7]);
    PyErr_NormalizeException(&held[5], &held[6], &held[7]);
    printf("holding: %zd module names, a document, NameError with a traceback: %s\n",
           PyList_Size(held[3]), held[7] != NULL ? "yes" : "no");
    fflush(stdout);
    if (finalise() < 0) {
        return -1;
    }
    Py_Initialize();
    if (run(import_step) < 0) {
        return -1;
    }
    return finalise();
}

static int three_restarts(void)
{
    return restarts(3, 0);
}

static int restarts_dropping_the_module(void)
{
    return restarts(4, 1);
}

static const struct {
    const char* name;
    int (*run)(void);
} cases[] = {
    {"restarts", three_restarts},
    {"restarts-dropping-the-module", restarts_dropping_the_module},
    {"subinterpreter-first", subinterpreter_first},
    {"main-first", main_first},
    {"subinterpreter-after-restart", subinterpreter_after_restart},
    {"failed-import-then-restart", failed_import_then_restart},
    {"threads", threads},
    {"held-through-finalisation", held_through_finalisation},
};

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: host CASE\n");
        return 2;
    }
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        if (strcmp(argv[1], cases[i].name) == 0) {
            return cases[i].run() == 0 ? 0 : 1;
        }
    }
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
}
