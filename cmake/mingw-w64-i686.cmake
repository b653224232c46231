# Cross-builds the module for 32-bit Windows with the MinGW-w64 compilers.
# Python must name a Windows interpreter that carries its headers (Include/)
# and import library (libs/python311.lib), as an installed one does; it runs
# under Wine so that FindPython reads the target's configuration, not the
# build machine's.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DPython_EXECUTABLE=/path/to/python311/python.exe ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

find_program(MOSSGROVE_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MOSSGROVE_WINE})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
