// SPDX-License-Identifier: MIT
#include "hostlib/BlockDeviceUsers.h"

#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

struct Related {
    std::string name;  // the kernel's name: sdb, sdb1, loop0p1
    dev_t device;
    const char* relation;  // how it relates to the target
};

std::string readLine(const std::string& path) {
    char text[256] = {};
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) return "";
    text[got] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    return text;
}

// A sysfs "dev" attribute, "MAJ:MIN".
bool readDevice(const std::string& folder, dev_t& device) {
    unsigned maj = 0, min = 0;
    char end = 0;
    if (std::sscanf(readLine(folder + "/dev").c_str(), "%u:%u%c", &maj, &min, &end) != 2) return false;
    device = makedev(maj, min);
    return true;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The entries of a folder but "." and ".."; false when it cannot be read.
bool entries(const std::string& path, std::vector<std::string>& names) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    const Directory folder = openDirectory(fd);
    if (!folder) return false;
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get()))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    return errno == 0;
}

// The loop device's node, read-only: udev's /dev/block/MAJ:MIN or the
// kernel's name in /dev, whichever is that device.
FileDescriptor openLoop(const std::string& name, dev_t device) {
    for (const std::string& path : {"/dev/block/" + std::to_string(major(device)) + ":" +
                                        std::to_string(minor(device)),
                                    "/dev/" + name}) {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) return fd;
    }
    return FileDescriptor();
}

const Related* among(const std::vector<Related>& related, dev_t device) {
    for (const Related& r : related)
        if (r.device == device) return &r;
    return nullptr;
}

std::string describe(const Related& r) { return r.relation[0] == '\0' ? "it" : r.name + ", " + r.relation; }

}  // namespace

std::string blockDeviceUsers(dev_t device) {
    const std::string entry =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    char resolved[PATH_MAX];
    if (::realpath(entry.c_str(), resolved) == nullptr)
        return "cannot tell who else reads it: " + entry + ": " + std::strerror(errno);
    const std::string self = resolved;
    std::vector<Related> related{{baseName(self), device, ""}};
    struct stat st {};
    if (::stat((self + "/partition").c_str(), &st) == 0) {
        // A partition: its disk's bytes hold its own.
        const std::string disk = self.substr(0, self.rfind('/'));
        dev_t diskDevice = 0;
        if (!readDevice(disk, diskDevice)) return "cannot tell who else reads it: no disk in " + disk;
        related.push_back({baseName(disk), diskDevice, "the disk it is a partition of"});
    } else {
        std::vector<std::string> names;
        if (!entries(self, names)) return "cannot tell who else reads it: " + self + ": " + std::strerror(errno);
        for (const std::string& name : names) {
            dev_t part = 0;
            if (::stat((self + "/" + name + "/partition").c_str(), &st) == 0 && readDevice(self + "/" + name, part))
                related.push_back({name, part, "a partition of it"});
        }
    }

    std::string users;
    const auto add = [&](const std::string& text) { users += (users.empty() ? "" : "; ") + text; };
    for (const Related& r : related) {
        const std::string folder = "/sys/class/block/" + r.name + "/holders";
        std::vector<std::string> holders;
        if (!entries(folder, holders)) {
            add("cannot tell who holds " + (r.relation[0] == '\0' ? std::string("it") : r.name) + ": " + folder +
                ": " + std::strerror(errno));
            continue;
        }
        for (const std::string& holder : holders) add(holder + " holds " + describe(r));
    }

    std::vector<std::string> names;
    if (!entries("/sys/class/block", names)) return "cannot tell who else reads it: /sys/class/block: " + std::string(std::strerror(errno));
    for (const std::string& name : names) {
        if (name.compare(0, 4, "loop") != 0) continue;
        const std::string folder = "/sys/class/block/" + name;
        // Only a bound loop device has its "loop" attributes.
        if (::stat((folder + "/loop").c_str(), &st) != 0) continue;
        dev_t loop = 0;
        if (!readDevice(folder, loop) || loop == device) continue;
        const FileDescriptor fd = openLoop(name, loop);
        loop_info64 info {};
        if (!fd || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) {
            if (fd && errno == ENXIO) continue;  // unbound meanwhile
            add("cannot tell what " + name + " reads from: " + std::strerror(errno));
            continue;
        }
        if (info.lo_rdevice != 0) {
            if (const Related* r = among(related, dev_t(info.lo_rdevice))) add(name + " reads from " + describe(*r));
        } else if (const Related* r = among(related, dev_t(info.lo_device))) {
            add(name + " reads a file on " + describe(*r));
        }
    }
    return users;
}
