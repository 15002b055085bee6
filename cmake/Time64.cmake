# Dates past 2038-01-19 and large files on every target: a 32-bit build
# (armhf) gets glibc's 64-bit time_t and file offsets. Debian 13's armhf
# userland is built so; Debian 12's libraries we link (libmosquitto,
# nettle's sha2/hmac, libstdc++ as we use it) pass no time_t, struct stat
# or off_t across their interfaces, so mixing is safe there too. Without
# it fstat fails with EOVERFLOW on a file whose times are past 2038, and
# the daemon's checks of what it opened would fail closed then.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
# Fail the configuration, not the device in 2038, where the C library
# cannot give them (glibc before 2.34, another libc).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
check_cxx_source_compiles([=[
#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>
static_assert(sizeof(time_t) == 8, "time_t must hold dates past 2038");
static_assert(sizeof(off_t) == 8, "off_t must hold a whole partition");
static_assert(sizeof(static_cast<struct stat*>(nullptr)->st_mtim.tv_sec) == 8, "struct stat must hold dates past 2038");
int main() { return 0; }
]=] UPDATER_TIME64)
unset(CMAKE_REQUIRED_DEFINITIONS)
if(NOT UPDATER_TIME64)
  message(FATAL_ERROR "this target's C library has no 64-bit time_t, off_t and struct stat times")
endif()
