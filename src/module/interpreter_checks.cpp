#include "module/interpreter_checks.hpp"

#include "module/module_state.hpp"

namespace {

// Py_FinalizeEx runs the exit hooks last, when the interpreter has gone: the
// hook may not call the interpreter.
void note_finalisation()
{
    module_state.interpreter_finalised = true;
}

int refuse_interpreter()
{
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return -1;
}

}  // namespace

int check_single_interpreter()
{
    // Tested first: nothing of the finished interpreter's state is read.
    if (module_state.interpreter_finalised) {
        return refuse_interpreter();
    }
    const std::int64_t current_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (module_state.interpreter_id == -1) {
        if (current_id == -1) {
            return -1;
        }
        if (Py_AtExit(note_finalisation) < 0) {
            PyErr_SetString(PyExc_ImportError,
                            "the interpreter's table of exit functions is full: the module could "
                            "not tell when this interpreter ends");
            return -1;
        }
        module_state.interpreter_id = current_id;
        return 0;
    }
    if (current_id != module_state.interpreter_id) {
        return refuse_interpreter();
    }
    return 0;
}

int check_interpreter_version(unsigned long running_version)
{
    // The version of the headers the module is built with: major and minor.
    constexpr unsigned long built_for = (PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION;
    if (((running_version >> 16) & 0xFFFF) == built_for) {
        return 0;  // any release of that version: micro, level and serial don't matter
    }
    const int running_major = static_cast<int>((running_version >> 24) & 0xFF);
    const int running_minor = static_cast<int>((running_version >> 16) & 0xFF);
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name_text, "does not match",
                  running_major, running_minor);
    return PyErr_WarnEx(nullptr, message, 1) < 0 ? -1 : 0;
}
