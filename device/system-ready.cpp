// SPDX-License-Identifier: MIT
// system-ready: says that the system is available (or no longer is) the
// way the device does, through the shared-memory marker the daemon waits for.
#include "cli/ToolOptions.h"
#include "platform/ipc/ReadinessMarker.h"
#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kObject = std::string("/") + kSystemAvailabilitySegment;
// Where Linux keeps shm_open's objects.
constexpr char kShmFolder[] = "/dev/shm";
constexpr int kMaxDepth = 16;

const char kUsage[] =
    "usage: system-ready up|down\n"
    "  up    removes whatever stands at the segment's name and creates the\n"
    "        segment anew, holding the readiness marker and its NUL\n"
    "  down  removes it\n";

// Removes the folder name inside the folder dir and all it holds, never
// following a link.
bool removeTree(int dir, const char* name, int depth) {
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    FileDescriptor opened(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return false;
    // The folder's stream owns the descriptor from here on; its number
    // stays valid for the unlinks until the stream is closed.
    const int fd = opened.get();
    const Directory folder = openDirectory(opened);
    if (!folder) return false;
    bool ok = true;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0) continue;
        if (errno != EISDIR || !removeTree(fd, entry->d_name, depth + 1)) ok = false;
    }
    return ok && ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// Whatever stands at the name (a file, a link, a folder) goes; a planted
// thing must neither block readiness nor lead our write elsewhere.
bool removeWhateverIsThere() {
    if (::shm_unlink(kObject.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    const FileDescriptor shm(::open(kShmFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shm) return false;
    return removeTree(shm.get(), kSystemAvailabilitySegment, 0);
}

int up() {
    FileDescriptor fd;
    // Exclusively, without following links: a name planted again between
    // removal and creation is removed again.
    for (int attempt = 0; attempt < 5 && !fd; ++attempt) {
        if (!removeWhateverIsThere()) break;
        fd.reset(::shm_open(kObject.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd && errno != EEXIST) break;
    }
    // The reader trusts only a segment that nobody but its owner may write.
    if (!fd || ::fchmod(fd.get(), 0644) != 0 ||
        ::write(fd.get(), kSystemReadyMarker, sizeof kSystemReadyMarker) != ssize_t(sizeof kSystemReadyMarker)) {
        std::fprintf(stderr, "system-ready: cannot publish %s: %s\n", kSystemAvailabilitySegment, std::strerror(errno));
        return 1;
    }
    return 0;
}

int down() {
    if (!removeWhateverIsThere()) {
        std::fprintf(stderr, "system-ready: cannot withdraw %s: %s\n", kSystemAvailabilitySegment,
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

int usage(const std::string& why) { return usageError("system-ready", why); }

}  // namespace

int main(int argc, char** argv) {
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = ::getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
        if (c == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (c == 'V') return printVersion("system-ready");
        return optionError("system-ready", c, argv, kOptions);
    }
    if (optind == argc) return usage("no command: up or down");
    if (argc - optind > 1) return usage("one command only: unexpected '" + std::string(argv[optind + 1]) + "'");
    const std::string command = argv[optind];
    if (command == "up") return up();
    if (command == "down") return down();
    return usage("unknown command '" + command + "': up or down");
}
