// SPDX-License-Identifier: MIT
// system-ready: says that the system is available (or no longer is) the
// way the device does, through the shared-memory marker the daemon waits for.
#include "platform/ipc/ReadinessMarker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const std::string kObject = std::string("/") + kSystemAvailabilitySegment;

int up() {
    const int fd = ::shm_open(kObject.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::write(fd, kSystemReadyMarker, sizeof kSystemReadyMarker) !=
                                                  ssize_t(sizeof kSystemReadyMarker)) {
        std::fprintf(stderr, "system-ready: cannot publish %s: %s\n", kSystemAvailabilitySegment, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return 1;
    }
    ::close(fd);
    return 0;
}

int down() {
    if (::shm_unlink(kObject.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "system-ready: cannot withdraw %s: %s\n", kSystemAvailabilitySegment,
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc == 2 ? argv[1] : "";
    if (command == "up") return up();
    if (command == "down") return down();
    std::fprintf(stderr,
                 "usage: system-ready up|down\n"
                 "  up    creates the segment %s holding the readiness marker and its NUL\n"
                 "  down  removes it\n",
                 kSystemAvailabilitySegment);
    return 2;
}
