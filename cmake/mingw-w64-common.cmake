# What both MinGW-w64 toolchain files share, included by each after it has
# named its target: Windows programs run under Wine (so that FindPython runs
# the target's interpreter), and libraries and headers are looked up only
# in the target's root, programs only on the build machine.
set(CMAKE_SYSTEM_NAME Windows)

# Without a Windows interpreter FindPython would take the build machine's,
# and the build would fail only in its headers, minutes later. The compiler
# checks' own projects read this file again without the cache: not there.
get_property(mossgrove_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT mossgrove_in_try_compile AND NOT Python_EXECUTABLE)
    message(FATAL_ERROR
        "No Windows interpreter named for this cross build: set MOSSGROVE_WINDOWS_PYTHON "
        "(read by the windows-x86_64 and windows-i686 presets) or Python_EXECUTABLE to a "
        "Windows python.exe with its Include/ and libs/ folders beside it; "
        "bash scripts/run_windows.sh prepares one.")
endif()

find_program(MOSSGROVE_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MOSSGROVE_WINE})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
