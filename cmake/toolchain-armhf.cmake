# The device's target: 32-bit ARM, hard float. Programs run under qemu user
# emulation: qemu-arm-static with no -L, which would mix the host's and the
# target's glibc.
set(UPDATER_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
