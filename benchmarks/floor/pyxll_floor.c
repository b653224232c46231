/* The floor against which the benchmark measures mossgrove.pyxll: the least
 * work the interpreter allows for what modules() and ribbon() do.
 *
 *   modules()  a built-in function of the no-argument convention that
 *              builds a new list of five strings made once at import;
 *   ribbon()   the calls that ribbon() makes, issued straight from C with
 *              nothing around them: os.path.dirname, os.path.join and open
 *              captured once by prepare(), then __enter__, read and
 *              __exit__ on the file; returns (path, text);
 *   prepare(module_file)
 *              captures the callables and the file name that ribbon() uses;
 *   mark()     does nothing; the benchmark runs callgrind with
 *              --dump-before=pyxll_floor_mark to cut its profile at each call.
 *
 * Built by benchmarks/run.sh for the benchmark only.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* module_names[5];
static PyObject* dirname_function;
static PyObject* join_function;
static PyObject* open_function;
static PyObject* module_file;
static PyObject* ribbon_folder;
static PyObject* ribbon_file_name;
static PyObject* enter_name;
static PyObject* read_name;
static PyObject* exit_name;

static PyObject* floor_modules(PyObject* self, PyObject* unused)
{
    PyObject* names = PyList_New(5);
    Py_ssize_t i;
    (void)self;
    (void)unused;
    if (names == NULL) {
        return NULL;
    }
    for (i = 0; i < 5; ++i) {
        Py_INCREF(module_names[i]);
        PyList_SET_ITEM(names, i, module_names[i]);
    }
    return names;
}

static PyObject* floor_ribbon(PyObject* self, PyObject* unused)
{
    PyObject* directory;
    PyObject* path;
    PyObject* file;
    PyObject* fh;
    PyObject* text;
    PyObject* exit_result;
    PyObject* result;
    PyObject* join_arguments[4];
    PyObject* exit_arguments[4];
    (void)self;
    (void)unused;
    if (module_file == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "prepare() has not been called");
        return NULL;
    }

    directory = PyObject_CallOneArg(dirname_function, module_file);
    if (directory == NULL) {
        return NULL;
    }
    join_arguments[0] = NULL;
    join_arguments[1] = directory;
    join_arguments[2] = ribbon_folder;
    join_arguments[3] = ribbon_file_name;
    path = PyObject_Vectorcall(join_function, join_arguments + 1,
                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(directory);
    if (path == NULL) {
        return NULL;
    }

    file = PyObject_CallOneArg(open_function, path);
    if (file == NULL) {
        Py_DECREF(path);
        return NULL;
    }
    fh = PyObject_CallMethodNoArgs(file, enter_name);
    if (fh == NULL) {
        Py_DECREF(file);
        Py_DECREF(path);
        return NULL;
    }
    text = PyObject_CallMethodNoArgs(fh, read_name);
    Py_DECREF(fh);
    /* Only the normal end is the floor's business; on a failed read the
     * file is closed when its last reference goes. */
    if (text == NULL) {
        Py_DECREF(file);
        Py_DECREF(path);
        return NULL;
    }
    exit_arguments[0] = file;
    exit_arguments[1] = Py_None;
    exit_arguments[2] = Py_None;
    exit_arguments[3] = Py_None;
    exit_result = PyObject_VectorcallMethod(exit_name, exit_arguments, 4, NULL);
    Py_DECREF(file);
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

static PyObject* floor_prepare(PyObject* self, PyObject* file_name)
{
    PyObject* os_module;
    PyObject* os_path;
    PyObject* builtins;
    (void)self;
    if (!PyUnicode_Check(file_name)) {
        PyErr_SetString(PyExc_TypeError, "prepare() takes the module's file name, a str");
        return NULL;
    }
    os_module = PyImport_ImportModule("os");
    if (os_module == NULL) {
        return NULL;
    }
    os_path = PyObject_GetAttrString(os_module, "path");
    Py_DECREF(os_module);
    if (os_path == NULL) {
        return NULL;
    }
    Py_XSETREF(dirname_function, PyObject_GetAttrString(os_path, "dirname"));
    Py_XSETREF(join_function, PyObject_GetAttrString(os_path, "join"));
    Py_DECREF(os_path);
    builtins = PyImport_ImportModule("builtins");
    if (builtins == NULL) {
        return NULL;
    }
    Py_XSETREF(open_function, PyObject_GetAttrString(builtins, "open"));
    Py_DECREF(builtins);
    if (dirname_function == NULL || join_function == NULL || open_function == NULL) {
        Py_CLEAR(module_file);
        return NULL;
    }
    Py_INCREF(file_name);
    Py_XSETREF(module_file, file_name);
    Py_RETURN_NONE;
}

PyObject* pyxll_floor_mark(PyObject* self, PyObject* unused)
{
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static PyMethodDef floor_methods[] = {
    {"modules", floor_modules, METH_NOARGS, "A new list of the five module names."},
    {"ribbon", floor_ribbon, METH_NOARGS, "The calls of ribbon() with nothing around them."},
    {"prepare", floor_prepare, METH_O, "Captures dirname, join, open and the module file."},
    {"mark", pyxll_floor_mark, METH_NOARGS, "Does nothing: a cut for callgrind."},
    {NULL, NULL, 0, NULL},
};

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
    Py_XSETREF(ribbon_folder, PyUnicode_InternFromString("ribbon"));
    Py_XSETREF(ribbon_file_name, PyUnicode_FromString("ribbon.xml"));
    Py_XSETREF(enter_name, PyUnicode_InternFromString("__enter__"));
    Py_XSETREF(read_name, PyUnicode_InternFromString("read"));
    Py_XSETREF(exit_name, PyUnicode_InternFromString("__exit__"));
    if (ribbon_folder == NULL || ribbon_file_name == NULL || enter_name == NULL || read_name == NULL
        || exit_name == NULL) {
        return -1;
    }
    return 0;
}

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "pyxll_floor", NULL, -1, floor_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_pyxll_floor(void)
{
    if (make_constants() < 0) {
        return NULL;
    }
    return PyModule_Create(&floor_module);
}
