# Cross-builds the module for 32-bit Windows with the MinGW-w64 compilers.
# Python must name a Windows interpreter that carries its headers (Include/)
# and import library (libs/python3XX.lib), as an installed one does; it runs
# under Wine so that FindPython reads the target's configuration, not the
# build machine's.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DPython_EXECUTABLE=/path/to/python313/python.exe ...
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
