/* The floor of an extension module's import, for the benchmark: a module
 * named pyxll with nothing in it, defined the way mossgrove.pyxll is
 * (multi-phase initialisation, no methods, no state) but with no steps of
 * its own. benchmarks/run.sh installs it as mossgrove_floor.pyxll, in a
 * folder laid out like the package's, so that importing it costs what the
 * interpreter and the loader of shared libraries spend on any extension
 * module there.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot import_floor_slots[] = {
    {0, NULL},
};

static struct PyModuleDef import_floor_module = {
    PyModuleDef_HEAD_INIT, "pyxll", NULL, 0, NULL, import_floor_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_pyxll(void)
{
    return PyModuleDef_Init(&import_floor_module);
}
