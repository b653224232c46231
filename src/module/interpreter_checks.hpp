// The two tests of the running interpreter that the import makes.
#pragma once

// The module lives in the interpreter that first imported it and in no
// other of the process, a restarted interpreter included: once that
// interpreter has been finalised, every later import is refused. Returns 0,
// or -1 with an exception set.
[[nodiscard]] int check_single_interpreter();

// Warns (RuntimeWarning) when running_version, laid out like Py_Version, is
// not a release of the version whose headers the module is built with
// (3.11 to 3.15: one build each). Returns 0, or -1 when the warning
// filters turned the warning into an exception.
[[nodiscard]] int check_interpreter_version(unsigned long running_version);
