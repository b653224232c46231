#include "module/module_state.hpp"

ModuleState module_state = {};
std::int64_t main_interpreter_id = -1;
PyObject* recorded_module = nullptr;
PyObject* cached_open = nullptr;
