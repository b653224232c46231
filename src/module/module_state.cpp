/*
 * Gives the process-wide state its one definition.
 */
#include "module/module_state.hpp"

// No destructor runs, so references outlive the interpreter unreleased.
ModuleState module_state;
