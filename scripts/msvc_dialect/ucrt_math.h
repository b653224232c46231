// Forced into every file of the MSVC-dialect check. The check compiles
// against Wine's copy of the Microsoft C runtime's headers, whose math.h
// defines isinf and isnan as macros; the UCRT that MSVC uses declares them
// as functions for C++, and libc++'s <cmath> (reached through <utility>)
// expects those.
#pragma once
#include <math.h>
#undef isinf
#undef isnan
inline bool isnan(double value)
{
    return _isnan(value) != 0;
}
inline bool isnan(float value)
{
    return isnan(static_cast<double>(value));
}
inline bool isinf(double value)
{
    return _finite(value) == 0 && !isnan(value);
}
inline bool isinf(float value)
{
    return isinf(static_cast<double>(value));
}
