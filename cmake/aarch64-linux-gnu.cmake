# Cross-compiling for 64-bit ARM Linux (Debian arm64, Raspberry Pi OS 64-bit) on an amd64 Debian
# machine with Debian's aarch64-linux-gnu compilers and the arm64 libraries installed through
# multiarch (<package>:arm64, under /usr/lib/aarch64-linux-gnu). Test programs run under
# qemu-user, which finds the arm64 loader and libraries through QEMU_LD_PREFIX. scripts/cross-arm64
# installs all of it and uses this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries come from the multiarch tree of the machine's own root; programs (cmake
# helpers, pkg-config) from the machine itself.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the arm64 .pc files and the architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (gtest_discover_tests, ctest) run under qemu-user with the arm64 loader from /.
find_program(HALVANE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVANE_QEMU_AARCH64} -L /)
