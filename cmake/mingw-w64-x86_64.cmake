# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads);
# tests run through Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)

# The sysroot sits beside the compiler: <prefix>/bin/.. /x86_64-w64-mingw32.
find_program(mingw_gcc x86_64-w64-mingw32-gcc REQUIRED)
get_filename_component(mingw_bin "${mingw_gcc}" DIRECTORY)
get_filename_component(mingw_root "${mingw_bin}/../x86_64-w64-mingw32" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${mingw_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(wine_program NAMES wine)
if(wine_program)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${wine_program}")
endif()
