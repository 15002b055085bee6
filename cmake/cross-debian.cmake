# Cross-building with Debian's cross compilers and multiarch libraries
# (dpkg --add-architecture ARCH). The including toolchain file sets
# UPDATER_TRIPLET, CMAKE_SYSTEM_PROCESSOR and the qemu user emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${UPDATER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATER_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATER_TRIPLET})
# GCC notes that the argument passing of some std types changed in GCC 7.1:
# nothing here mixes code of older compilers.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
# Find the target's libraries and packages, never the host's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATER_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
