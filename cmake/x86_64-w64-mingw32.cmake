# Cross-compiling for 64-bit Windows on an amd64 Debian machine with Debian's mingw-w64 compilers
# (the posix thread model, which std::thread and std::mutex need). Debian ships none of the
# program's libraries for mingw: scripts/cross-windows builds them from Debian's source packages,
# each into its own prefix, and passes the list of prefixes as HALVANE_WINDOWS_PREFIXES. Test
# programs run under wine64. scripts/cross-windows installs all of it and uses this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The prefixes reach try_compile projects as well, which see only the variables named here.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVANE_WINDOWS_PREFIXES)
if(NOT HALVANE_WINDOWS_PREFIXES AND DEFINED ENV{HALVANE_WINDOWS_PREFIXES})
  string(REPLACE ":" ";" HALVANE_WINDOWS_PREFIXES "$ENV{HALVANE_WINDOWS_PREFIXES}")
endif()

# Headers and libraries come from mingw's own tree and the dependency prefixes; programs (cmake
# helpers, pkg-config) from the machine itself.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${HALVANE_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the dependency prefixes' .pc files, never the machine's own.
set(_halvane_pc "")
foreach(_prefix IN LISTS HALVANE_WINDOWS_PREFIXES)
  list(APPEND _halvane_pc ${_prefix}/lib/pkgconfig ${_prefix}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" _halvane_pc "${_halvane_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_halvane_pc}")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (gtest_discover_tests, ctest) run under wine64; WINEPATH (set by the script) lets
# them find the dependency DLLs in the prefixes' bin directories.
find_program(HALVANE_WINE64 NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVANE_WINE64})
