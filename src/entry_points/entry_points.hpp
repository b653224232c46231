// The two functions that the host calls, as method records for the
// module's function type.
#pragma once

#include "module/python.hpp"

// modules(): the package modules the host loads at start-up.
extern PyMethodDef modules_method_record;
// ribbon(): the path and the text of the package's ribbon document.
extern PyMethodDef ribbon_method_record;
