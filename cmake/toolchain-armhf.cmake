# The device's target: 32-bit ARM, hard float. Programs run under qemu user
# emulation: qemu-arm-static with no -L, which would mix the host's and the
# target's glibc.
set(UPDATER_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# 64-bit file offsets, inode numbers and time_t: with 32-bit ones, stat and
# readdir fail with EOVERFLOW on file systems with large inode numbers (ext4
# under qemu-user, network and overlay file systems) and on files dated
# past 2038, and no clock reads past 2038. cmake/Time64.cmake checks them.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
