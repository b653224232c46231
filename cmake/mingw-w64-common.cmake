# What both MinGW-w64 toolchain files share, included by each after it has
# named its target: Windows programs run under Wine (so that FindPython runs
# the target's interpreter), and libraries and headers are looked up only
# in the target's root, programs only on the build machine.
set(CMAKE_SYSTEM_NAME Windows)

find_program(MOSSGROVE_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MOSSGROVE_WINE})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
