// SPDX-License-Identifier: MIT
// system-ready: says that the system is available (or no longer is) the
// way the device does, through the shared-memory marker the daemon waits for.
#include "cli/ToolOptions.h"
#include "platform/ipc/ReadinessMarker.h"
#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kName = kSystemAvailabilitySegment;
// Where Linux keeps shm_open's objects: the segment "Name" is the file
// /dev/shm/Name.
constexpr char kShmFolder[] = "/dev/shm";
// Folders held open at once while a planted tree is removed; a folder
// deeper than that is moved up to the top of the tree and taken from
// there, so that no depth costs more than these descriptors and buffers.
constexpr size_t kOpenLevels = 16;
// The most entries one removal looks at. Whoever planted the tree may keep
// adding to it while it goes; readiness is published before, and what is
// left then lies under a name nobody waits for.
constexpr uint64_t kRemovalBudget = uint64_t(1) << 18;
// Tries at the name when something changes it between two steps.
constexpr int kAttempts = 16;

const char kUsage[] =
    "usage: system-ready up|down\n"
    "       system-ready --help | --version\n"
    "  up    publishes the segment SystemAvailability, holding the readiness\n"
    "        marker and its NUL, in one step; whatever stood at its name (a\n"
    "        file, a link, a FIFO, a socket, a folder tree of any depth) is\n"
    "        moved aside and removed\n"
    "  down  withdraws it, and removes whatever stands at the name\n"
    "  --help     this text\n"
    "  --version  the program's version\n";

// A name in /dev/shm that nobody can have guessed: where the segment is
// written before it takes the marker's name, and where a planted thing
// goes when it leaves that name.
std::string privateName() {
    uint8_t bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // Unpredictable enough as a fallback: every step on the name is
        // exclusive, so a guessed name costs another try, nothing more.
        const uint64_t mix = uint64_t(::getpid()) << 32 ^ uint64_t(std::time(nullptr)) ^ uint64_t(uintptr_t(bytes));
        std::memcpy(bytes, &mix, sizeof bytes);
    }
    char text[sizeof bytes * 2 + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(".") + kName + "-" + text;
}

struct Level {
    Directory folder;
    char name[NAME_MAX + 1];  // its name in the level above
};

// Removes the folder name inside the folder parent and everything in it,
// at any depth, without following a link or leaving the file system:
// every step goes from a descriptor held open to a name in it. The stack
// holds at most kOpenLevels folders; deeper ones are moved up to the top.
// False with errno set when it cannot finish; why says what stopped it.
bool removeTree(int parent, const char* name, dev_t device, std::string& why) {
    std::vector<Level> stack;
    stack.reserve(kOpenLevels);
    const auto enter = [&](int at, const char* entry) -> int {
        FileDescriptor fd(::openat(at, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return errno;
        if (st.st_dev != device) return EXDEV;  // a mount inside: not ours to empty
        Level level{openDirectory(fd), {}};
        if (!level.folder) return errno;
        std::snprintf(level.name, sizeof level.name, "%s", entry);
        stack.push_back(std::move(level));
        return 0;
    };
    if (const int error = enter(parent, name)) {
        why = std::string("cannot open it: ") + std::strerror(error);
        errno = error;
        return false;
    }
    uint64_t seen = 0, movedUp = 0;
    const auto overBudget = [&] {
        if (++seen <= kRemovalBudget) return false;
        why = "gave up after " + std::to_string(kRemovalBudget) + " steps: something keeps adding to it";
        errno = EAGAIN;
        return true;
    };
    while (!stack.empty()) {
        Level& level = stack.back();
        const int fd = ::dirfd(level.folder.get());
        errno = 0;
        const dirent* entry = ::readdir(level.folder.get());
        if (entry == nullptr) {
            if (errno != 0) {
                why = std::string("cannot read a folder in it: ") + std::strerror(errno);
                return false;
            }
            // Empty as this pass saw it: it goes from the level above.
            const int above = stack.size() > 1 ? ::dirfd(stack[stack.size() - 2].folder.get()) : parent;
            if (::unlinkat(above, level.name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
                stack.pop_back();
                continue;
            }
            if (errno != ENOTEMPTY && errno != EEXIST) {
                why = std::string("cannot remove a folder in it: ") + std::strerror(errno);
                return false;
            }
            // Something came in meanwhile: another pass.
            if (overBudget()) return false;
            ::rewinddir(level.folder.get());
            continue;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (overBudget()) return false;
        // Whatever is not a folder goes by its name (a link itself, never
        // what it points to); a folder says EISDIR.
        if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) {
            why = std::string("cannot remove an entry in it: ") + std::strerror(errno);
            return false;
        }
        if (stack.size() < kOpenLevels) {
            const int error = enter(fd, entry->d_name);
            // Replaced by something else meanwhile: the next pass meets it.
            if (error == 0 || error == ENOENT || error == ENOTDIR || error == ELOOP) continue;
            why = std::string("cannot open a folder in it: ") + std::strerror(error);
            errno = error;
            return false;
        }
        // Too deep to hold open: up to the top, where a later pass meets it.
        const int top = ::dirfd(stack.front().folder.get());
        int moved;
        do {
            if (overBudget()) return false;
            moved = ::renameat2(fd, entry->d_name, top, (".up" + std::to_string(movedUp++)).c_str(), RENAME_NOREPLACE);
        } while (moved != 0 && errno == EEXIST);
        if (moved != 0 && errno != ENOENT) {
            why = std::string("cannot move a deep folder up: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Removes whatever stands at name in the folder shm: a folder tree, or
// anything else by its name alone. The name is a private one of ours.
bool removeAside(int shm, const std::string& name, dev_t device, std::string& why) {
    if (::unlinkat(shm, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) {
        why = std::strerror(errno);
        return false;
    }
    return removeTree(shm, name.c_str(), device, why);
}

// Says what was moved aside and could not be removed; the name it lies
// under now is nobody's concern but its owner's.
void reportLeftOver(const std::string& aside, const std::string& why) {
    std::fprintf(stderr, "system-ready: what stood at %s/%s was moved aside to %s/%s and not removed: %s\n",
                 kShmFolder, kName, kShmFolder, aside.c_str(), why.c_str());
}

struct ShmFolder {
    FileDescriptor fd;
    dev_t device = 0;
};

bool openShmFolder(ShmFolder& shm, const char* doing) {
    shm.fd.reset(::open(kShmFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!shm.fd || ::fstat(shm.fd.get(), &st) != 0) {
        std::fprintf(stderr, "system-ready: cannot %s %s: %s: %s\n", doing, kName, kShmFolder, std::strerror(errno));
        return false;
    }
    shm.device = st.st_dev;
    return true;
}

// The segment is written whole under a private name, then takes the
// marker's name in one step: the reader meets either what stood there
// before or the whole marker, never a half-written or missing one. What
// stood there (anything anybody planted, whatever its depth) leaves in the
// same step, to the private name, and is removed afterwards: nothing a
// local user leaves at the name can keep readiness from being published.
int up() {
    ShmFolder shm;
    if (!openShmFolder(shm, "publish")) return 1;
    const auto fail = [](const char* step, int error) {
        std::fprintf(stderr, "system-ready: cannot publish %s: %s: %s\n", kName, step, std::strerror(error));
        return 1;
    };
    std::string segment;
    FileDescriptor fd;
    for (int attempt = 0; attempt < kAttempts && !fd; ++attempt) {
        segment = privateName();
        fd.reset(::openat(shm.fd.get(), segment.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return fail("cannot create it", errno);
    // The reader trusts only a segment that nobody but its owner may write.
    if (::fchmod(fd.get(), 0644) != 0 ||
        ::write(fd.get(), kSystemReadyMarker, sizeof kSystemReadyMarker) != ssize_t(sizeof kSystemReadyMarker)) {
        const int error = errno != 0 ? errno : EIO;
        ::unlinkat(shm.fd.get(), segment.c_str(), 0);
        return fail("cannot write the marker", error);
    }
    fd.reset();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (::renameat2(shm.fd.get(), segment.c_str(), shm.fd.get(), kName, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) break;
        if (::renameat2(shm.fd.get(), segment.c_str(), shm.fd.get(), kName, RENAME_EXCHANGE) == 0) {
            // Published; what stood there now lies under the private name.
            std::string why;
            if (!removeAside(shm.fd.get(), segment, shm.device, why)) reportLeftOver(segment, why);
            return 0;
        }
        // Gone between the two steps: the first one again.
        if (errno != ENOENT) break;
    }
    const int error = errno;
    ::unlinkat(shm.fd.get(), segment.c_str(), 0);
    return fail("cannot give it the name", error);
}

// The name is freed in one step, whatever stands there, and what stood
// there is removed afterwards.
int down() {
    ShmFolder shm;
    if (!openShmFolder(shm, "withdraw")) return 1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string aside = privateName();
        if (::renameat2(shm.fd.get(), kName, shm.fd.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
            std::string why;
            if (!removeAside(shm.fd.get(), aside, shm.device, why)) reportLeftOver(aside, why);
            return 0;
        }
        if (errno == ENOENT) return 0;
        if (errno != EEXIST) break;
    }
    std::fprintf(stderr, "system-ready: cannot withdraw %s: %s\n", kName, std::strerror(errno));
    return 1;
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
