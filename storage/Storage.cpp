// SPDX-License-Identifier: MIT
#include "storage/Storage.h"

#include "platform/posix/FileDescriptor.h"
#include "storage/MediumRead.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint64_t kEnd = UINT64_MAX;
constexpr uint64_t kSector = 512;  // sysfs gives partition starts and sizes in these
// Linux's fixed majors of the MTD block devices and of loop devices (the
// MTD character devices': MediumRead.h).
constexpr unsigned kMtdBlockMajor = 31;
constexpr unsigned kLoopMajor = 7;
// Loop over a partition over a loop ...: deep enough for any real set-up.
constexpr int kMaxDepth = 8;
// statfs f_type of the file systems that need a look (linux/magic.h).
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = static_cast<long>(0x858458f6u);
constexpr long kFuseMagic = 0x65735546;

uint64_t addSaturated(uint64_t a, uint64_t b) { return a > kEnd - b ? kEnd : a + b; }

// Two places of one device that both reach: a conflict unless both are
// places of files of one file system, which it keeps apart by the ranges.
bool placesConflict(const StorageExtent& a, const StorageExtent& b) {
    if (a.device != b.device || a.begin >= b.end || b.begin >= a.end) return false;
    return a.fileSystem == 0 || a.fileSystem != b.fileSystem;
}



// Reads a small sysfs attribute; false when it does not exist or is empty.
bool readAttribute(const char* path, char* text, size_t size) {
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    ssize_t got;
    do got = ::read(fd.get(), text, size - 1);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    text[got] = '\0';
    if (text[got - 1] == '\n') text[got - 1] = '\0';
    return text[0] != '\0';
}

bool readNumber(const char* path, uint64_t& value) {
    char text[32];
    if (!readAttribute(path, text, sizeof text)) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

// True when the folder holds anything but "." and ".."; false also when it
// cannot be read (the caller has checked that the device's folder exists).
bool folderHasEntries(const char* path) {
    const FileDescriptor fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    alignas(8) char buffer[1024];
    ssize_t got;
    while ((got = ::getdents64(fd.get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return true;
            at += entry->d_reclen;
        }
    }
    return false;
}

// Opens the node of block device maj:min read-only, found as udev's
// /dev/block/MAJ:MIN or as the kernel's name in /dev; -1 when neither is
// there or the node is another device.
int openBlockNode(unsigned maj, unsigned min) {
    char path[96];
    char name[64];
    for (int way = 0; way < 2; ++way) {
        if (way == 0) {
            std::snprintf(path, sizeof path, "/dev/block/%u:%u", maj, min);
        } else {
            char uevent[512];
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", maj, min);
            if (!readAttribute(path, uevent, sizeof uevent)) return -1;
            const char* at = std::strstr(uevent, "DEVNAME=");
            if (at == nullptr || (at != uevent && at[-1] != '\n')) return -1;
            at += std::strlen("DEVNAME=");
            const size_t length = std::strcspn(at, "\n");
            if (length == 0 || length >= sizeof name) return -1;
            std::memcpy(name, at, length);
            name[length] = '\0';
            std::snprintf(path, sizeof path, "/dev/%s", name);
        }
        FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) continue;
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(maj, min)) return fd.release();
    }
    return -1;
}

// Opens the backing file of loop device maj:min read-only by the path its
// sysfs entry names, only when that is still the file device:inode (a
// mount may cover the path, a namespace hide it, someone replace it); -1
// otherwise. The path is looked at before it is opened for reading: what
// someone put there (a FIFO, a device whose open does something) is never
// opened.
int openBackingFile(unsigned maj, unsigned min, dev_t device, ino_t inode) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", maj, min);
    char name[4096];
    if (!readAttribute(path, name, sizeof name)) return -1;
    const FileDescriptor place(::open(name, O_PATH | O_CLOEXEC));
    if (!place) return -1;
    struct stat st;
    if (::fstat(place.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) return -1;
    // The very inode, through the descriptor's own link.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", place.get());
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

enum class MountKind { NotFound, Memory, Fuse, Other };

// The kind of the file system mounted from device in this mount namespace,
// read from /proc/self/mountinfo: field 3 is "MAJ:MIN", the field after
// the lone "-" the file system type. Read in pieces, with no heap.
MountKind mountedKind(dev_t device) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    const FileDescriptor fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return MountKind::NotFound;
    char buffer[4096];
    char token[32];
    size_t tokenLength = 0;
    bool tokenTruncated = false;
    int field = 0;        // of the line, from 1
    bool matches = false;  // field 3 was the device
    bool typeNext = false;  // the "-" was seen: the next field is the type
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c != ' ' && c != '\n') {
                if (tokenLength + 1 < sizeof token) token[tokenLength++] = c;
                else tokenTruncated = true;
                continue;
            }
            token[tokenLength] = '\0';
            ++field;
            if (field == 3) matches = !tokenTruncated && std::strcmp(token, wanted) == 0;
            if (matches && typeNext) {
                if (std::strcmp(token, "tmpfs") == 0 || std::strcmp(token, "ramfs") == 0 ||
                    std::strcmp(token, "devtmpfs") == 0)
                    return MountKind::Memory;
                if (std::strncmp(token, "fuse", 4) == 0) return MountKind::Fuse;
                return MountKind::Other;
            }
            if (field > 6 && std::strcmp(token, "-") == 0) typeNext = true;
            tokenLength = 0;
            tokenTruncated = false;
            if (c == '\n') field = 0, matches = false, typeNext = false;
        }
    }
    return MountKind::NotFound;
}

}  // namespace

const char* mtdClassPath = "/sys/class/mtd";

bool Storage::add(StorageRange::Kind kind, uint64_t id1, uint64_t id2, uint64_t begin, uint64_t end) {
    if (count == kMaxRanges) return false;
    ranges[count++] = {kind, id1, id2, begin, end, fileSystem};
    return true;
}

Storage::Trace Storage::stopped(Trace trace, dev_t at) {
    stop = at;
    return trace;
}

Storage::Trace Storage::describeWrite(int fd, const Storage* other) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Trace::Untraceable;
    count = 0, extentsUsed = 0, notesUsed = 0, dependencies = false, fileSystem = 0;
    against = other, placesMeet = false;
    return describeNode(fd, st, 0, kEnd, 0);
}

Storage::Trace Storage::describeDependencies(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Trace::Untraceable;
    count = 0, extentsUsed = 0, notesUsed = 0, dependencies = true, fileSystem = 0;
    against = nullptr, placesMeet = false;
    return describeNode(fd, st, 0, kEnd, 0);
}

Storage::Trace Storage::describeWrite(const struct stat& st) {
    count = 0, extentsUsed = 0, notesUsed = 0, dependencies = false, fileSystem = 0;
    against = nullptr, placesMeet = false;
    return describeNode(-1, st, 0, kEnd, 0);
}

// fd, when not -1, is open on the node st describes.
Storage::Trace Storage::describeNode(int fd, const struct stat& st, uint64_t begin, uint64_t end, int depth) {
    if (S_ISBLK(st.st_mode)) return describeBlock(fd, major(st.st_rdev), minor(st.st_rdev), begin, end, depth);
    if (S_ISCHR(st.st_mode)) {
        const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
        if (!add(StorageRange::CharDevice, maj, min, begin, end)) return Trace::Untraceable;
        // mtdN is minor 2N, its read-only twin 2N + 1; mtdblockN is minor N.
        if (maj == kMtdCharMajor) return describeMtd(min / 2, begin, end, depth);
        // A write to another character device reaches that device alone;
        // an image read from one (a UBI volume, say) lies on storage that
        // is not mapped here.
        return dependencies ? stopped(Trace::UnknownDevice, st.st_rdev) : Trace::Known;
    }
    if (!add(StorageRange::File, uint64_t(st.st_dev), uint64_t(st.st_ino), begin, end)) return Trace::Untraceable;
    struct statfs fs;
    const bool typeKnown = fd >= 0 && ::fstatfs(fd, &fs) == 0;
    const long magic = typeKnown ? long(fs.f_type) : 0;
    const Trace trace = describeFileSystem(st.st_dev, typeKnown ? &magic : nullptr, depth);
    if (trace != Trace::Known || !S_ISREG(st.st_mode)) return trace;
    if (fd < 0) return note(uint64_t(st.st_dev), true, false) ? Trace::Known : Trace::Untraceable;
    return mapFile(fd, st.st_dev, begin, end);
}

// Where the file system placed the bytes [begin, end) of the file open at
// fd, asked after its delayed allocations are settled (FIEMAP_FLAG_SYNC).
// A file system that does not tell (tmpfs) adds nothing: there its files
// are kept apart by their inodes. A place it cannot tell (unknown,
// delayed) is untraceable. A place stored encoded (compressed) is not a
// linear map of the file's bytes: the whole extent counts.
Storage::Trace Storage::mapFile(int fd, dev_t device, uint64_t begin, uint64_t end) {
    constexpr unsigned kBatch = 32;
    union {
        struct fiemap map;
        unsigned char bytes[sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)];
    } request;
    struct fiemap& map = request.map;
    uint64_t at = begin;
    bool shared = false;
    while (at < end) {
        std::memset(&request, 0, sizeof request);
        map.fm_start = at;
        map.fm_length = end - at;
        map.fm_flags = FIEMAP_FLAG_SYNC;
        map.fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, &map) != 0) {
            if (at == begin && (errno == EOPNOTSUPP || errno == ENOTTY)) return Trace::Known;
            return Trace::Untraceable;
        }
        if (map.fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < map.fm_mapped_extents && i < kBatch; ++i) {
            const struct fiemap_extent& e = map.fm_extents[i];
            if ((e.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) != 0) return Trace::Untraceable;
            if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared = true;
            const uint64_t logicalEnd = addSaturated(e.fe_logical, e.fe_length);
            uint64_t from = e.fe_physical, to = addSaturated(e.fe_physical, e.fe_length);
            if ((e.fe_flags & FIEMAP_EXTENT_ENCODED) == 0) {
                // Only the part of the extent inside [begin, end).
                from = addSaturated(e.fe_physical, std::max<uint64_t>(begin, e.fe_logical) - e.fe_logical);
                to = addSaturated(e.fe_physical, std::min<uint64_t>(end, logicalEnd) - e.fe_logical);
            }
            if (from < to && !addExtent(uint64_t(device), from, to)) return Trace::Untraceable;
            last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0 || logicalEnd >= end;
            if (logicalEnd <= at) return Trace::Untraceable;  // no progress: a file system that misreports
            at = logicalEnd;
        }
        if (last) break;
    }
    if (shared && !note(uint64_t(device), false, true)) return Trace::Untraceable;
    return Trace::Known;
}

bool Storage::addExtent(uint64_t device, uint64_t begin, uint64_t end) {
    if (against != nullptr) {
        const StorageExtent place{device, begin, end, fileSystem};
        for (int i = 0; i < against->extentsUsed && !placesMeet; ++i)
            placesMeet = placesConflict(place, against->extents[i]);
        return true;
    }
    // A file written in one go lies in places that follow each other.
    if (extentsUsed > 0) {
        StorageExtent& previous = extents[extentsUsed - 1];
        if (previous.device == device && previous.fileSystem == fileSystem && begin <= previous.end &&
            end >= previous.begin) {
            previous.begin = std::min(previous.begin, begin);
            previous.end = std::max(previous.end, end);
            return true;
        }
    }
    if (extentsUsed < kMaxExtents) {
        extents[extentsUsed++] = {device, begin, end, fileSystem};
        return true;
    }
    // No room: the places join the nearest kept ones of the file system,
    // with the gap between them. Kept so, they only ever cover more.
    int nearest = -1;
    uint64_t nearestGap = 0;
    for (int i = 0; i < extentsUsed; ++i) {
        const StorageExtent& e = extents[i];
        if (e.device != device || e.fileSystem != fileSystem) continue;
        const uint64_t gap = e.end < begin ? begin - e.end : end < e.begin ? e.begin - end : 0;
        if (nearest < 0 || gap < nearestGap) nearest = i, nearestGap = gap;
    }
    if (nearest < 0) return false;
    extents[nearest].begin = std::min(extents[nearest].begin, begin);
    extents[nearest].end = std::max(extents[nearest].end, end);
    return true;
}

bool Storage::note(uint64_t device, bool unseen, bool shared) {
    for (int i = 0; i < notesUsed; ++i)
        if (notes[i].device == device && notes[i].fileSystem == fileSystem) {
            notes[i].unseen = notes[i].unseen || unseen;
            notes[i].shared = notes[i].shared || shared;
            return true;
        }
    if (notesUsed == kMaxRanges) return false;
    notes[notesUsed++] = {device, fileSystem, unseen, shared};
    return true;
}

// The file system a file lies on, by its device number and, when the file
// is open, its statfs type. The file's bytes lie somewhere on its device,
// so both a write to the file and an image in it reach that device; the
// ranges are marked with the file system, which keeps its files apart.
Storage::Trace Storage::describeFileSystem(dev_t device, const long* magic, int depth) {
    if (magic != nullptr && *magic == kFuseMagic) return stopped(Trace::UnknownFileSystem, device);
    if (magic != nullptr && (*magic == kTmpfsMagic || *magic == kRamfsMagic)) return Trace::Known;
    const unsigned maj = major(device), min = minor(device);
    if (maj != 0) {
        // A FUSE file system over a block device (fuseblk) gives that
        // device's number: looked up where the type is not known, for an
        // image, whose program may keep its bytes anywhere. A write to a
        // file in it is meant for that device and is traced to it (the
        // look-up reads all of mountinfo, which would cost every burn).
        if (dependencies && magic == nullptr && mountedKind(device) == MountKind::Fuse)
            return stopped(Trace::UnknownFileSystem, device);
        char path[48];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", maj, min);
        if (!exists(path)) return stopped(Trace::UnknownFileSystem, device);
        const uint64_t outer = fileSystem;
        fileSystem = uint64_t(device);
        const Trace trace = describeBlock(-1, maj, min, 0, kEnd, depth + 1);
        fileSystem = outer;
        return trace;
    }
    // No device of its own (an anonymous number): only memory file systems
    // hold their files' bytes themselves, and one that is out of sight
    // (not mounted in this namespace) cannot be told from the rest.
    if (magic == nullptr && mountedKind(device) == MountKind::Memory) return Trace::Known;
    return stopped(Trace::UnknownFileSystem, device);
}

// fd, when not -1, is open on the device.
Storage::Trace Storage::describeBlock(int fd, unsigned maj, unsigned min, uint64_t begin, uint64_t end, int depth) {
    if (depth > kMaxDepth) return Trace::Untraceable;
    if (!add(StorageRange::BlockDevice, maj, min, begin, end)) return Trace::Untraceable;
    if (maj == kMtdBlockMajor) return describeMtd(min, begin, end, depth);

    char path[96];
    char base[48];
    std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", maj, min);
    if (!exists(base)) return Trace::Untraceable;

    // A partition: its bytes are a range of its disk's.
    std::snprintf(path, sizeof path, "%s/partition", base);
    if (exists(path)) {
        uint64_t start = 0, sectors = 0;
        char parent[32];
        unsigned parentMajor = 0, parentMinor = 0;
        std::snprintf(path, sizeof path, "%s/start", base);
        if (!readNumber(path, start)) return Trace::Untraceable;
        std::snprintf(path, sizeof path, "%s/size", base);
        if (!readNumber(path, sectors)) return Trace::Untraceable;
        // The link leads to the partition's folder inside its disk's.
        std::snprintf(path, sizeof path, "%s/../dev", base);
        if (!readAttribute(path, parent, sizeof parent) ||
            std::sscanf(parent, "%u:%u", &parentMajor, &parentMinor) != 2)
            return Trace::Untraceable;
        const uint64_t size = sectors > kEnd / kSector ? kEnd : sectors * kSector;
        const uint64_t offset = start > kEnd / kSector ? kEnd : start * kSector;
        if (end > size) end = size;
        if (begin > end) begin = end;
        return describeBlock(-1, parentMajor, parentMinor, addSaturated(offset, begin), addSaturated(offset, end),
                             depth + 1);
    }
    if (maj == kLoopMajor) return describeLoop(fd, maj, min, begin, end, depth);

    // What is left must be a disk of its own: a device made of others
    // (device-mapper, md), fed by a program or the network (nbd) or kept
    // by a driver without hardware (zram, ubiblock) cannot be mapped.
    std::snprintf(path, sizeof path, "%s/slaves", base);
    if (folderHasEntries(path)) return stopped(Trace::UnknownDevice, makedev(maj, min));
    std::snprintf(path, sizeof path, "%s/dm", base);
    if (exists(path)) return stopped(Trace::UnknownDevice, makedev(maj, min));
    std::snprintf(path, sizeof path, "%s/md", base);
    if (exists(path)) return stopped(Trace::UnknownDevice, makedev(maj, min));
    char link[256];
    const ssize_t length = ::readlink(base, link, sizeof link - 1);
    if (length <= 0) return Trace::Untraceable;
    link[length] = '\0';
    if (std::strstr(link, "/devices/virtual/") != nullptr) return stopped(Trace::UnknownDevice, makedev(maj, min));
    return Trace::Known;
}

// MTD partition number: its own range and, when it is a partition of a
// master that is a device of its own (its entry lies in the master's
// folder), the range of the master at the partition's offset. Where the
// class is not there at all (no MTD support), the numbers are all there is.
Storage::Trace Storage::describeMtd(unsigned number, uint64_t begin, uint64_t end, int depth) {
    if (depth > kMaxDepth) return Trace::Untraceable;
    if (!add(StorageRange::Mtd, number, 0, begin, end)) return Trace::Untraceable;
    if (!exists(mtdClassPath)) return Trace::Known;
    char path[256];
    char link[256];
    std::snprintf(path, sizeof path, "%s/mtd%u", mtdClassPath, number);
    const ssize_t length = ::readlink(path, link, sizeof link - 1);
    if (length <= 0) return Trace::Untraceable;
    link[length] = '\0';
    // ".../mtd/mtd0/mtd3": the folder that holds the entry names the master.
    char* last = std::strrchr(link, '/');
    if (last == nullptr) return Trace::Known;
    *last = '\0';
    const char* parent = std::strrchr(link, '/');
    parent = parent == nullptr ? link : parent + 1;
    unsigned master = 0;
    int consumed = 0;
    if (std::sscanf(parent, "mtd%u%n", &master, &consumed) != 1 || parent[consumed] != '\0' || master == number)
        return Trace::Known;
    uint64_t offset = 0, size = 0;
    std::snprintf(path, sizeof path, "%s/mtd%u/offset", mtdClassPath, number);
    if (!readNumber(path, offset)) return Trace::Untraceable;
    std::snprintf(path, sizeof path, "%s/mtd%u/size", mtdClassPath, number);
    if (!readNumber(path, size)) return Trace::Untraceable;
    if (end > size) end = size;
    if (begin > end) begin = end;
    return describeMtd(master, addSaturated(offset, begin), addSaturated(offset, end), depth + 1);
}

// A loop device: its bytes are a range of its backing file's, which its
// status names by device and inode, or of the device its backing node opens
// (the status's rdevice: the kernel takes only regular files and block
// devices as backing, so a backing with a device number is a block device).
Storage::Trace Storage::describeLoop(int fd, unsigned maj, unsigned min, uint64_t begin, uint64_t end, int depth) {
    const FileDescriptor opened(fd < 0 ? openBlockNode(maj, min) : -1);
    if (fd < 0) fd = opened.get();
    if (fd < 0) return Trace::Untraceable;
    struct loop_info64 info;
    std::memset(&info, 0, sizeof info);
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        // A loop device without a backing file holds nothing.
        return errno == ENXIO ? Trace::Known : Trace::Untraceable;
    }
    const uint64_t limit = info.lo_sizelimit;
    if (limit != 0 && end > limit) end = limit;
    if (begin > end) begin = end;
    if (info.lo_rdevice != 0) {
        // The node itself (on devtmpfs, or a mknod alias on any file
        // system) holds none of the bytes.
        const dev_t backing = dev_t(info.lo_rdevice);
        char path[48];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(backing), minor(backing));
        if (!exists(path)) return stopped(Trace::UnknownDevice, backing);
        return describeBlock(-1, major(backing), minor(backing), addSaturated(info.lo_offset, begin),
                             addSaturated(info.lo_offset, end), depth + 1);
    }
    const dev_t device = dev_t(info.lo_device);
    const uint64_t from = addSaturated(info.lo_offset, begin), to = addSaturated(info.lo_offset, end);
    if (!add(StorageRange::File, uint64_t(device), uint64_t(info.lo_inode), from, to)) return Trace::Untraceable;
    const Trace trace = describeFileSystem(device, nullptr, depth + 1);
    if (trace != Trace::Known) return trace;
    // Where its file system placed the backing file's bytes, asked through
    // the path the loop device names, when that opens the very file.
    const FileDescriptor backing(openBackingFile(maj, min, device, ino_t(info.lo_inode)));
    if (!backing) return note(uint64_t(device), true, false) ? Trace::Known : Trace::Untraceable;
    return mapFile(backing.get(), device, from, to);
}

bool Storage::overlaps(const Storage& other) const {
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < other.count; ++j) {
            const StorageRange& a = ranges[i];
            const StorageRange& b = other.ranges[j];
            if (a.kind != b.kind || a.id1 != b.id1 || a.id2 != b.id2 || a.begin >= b.end || b.begin >= a.end)
                continue;
            // Two places of files of one file system: it keeps them apart,
            // and the files' own ranges tell whether they are one.
            if (a.fileSystem != 0 && a.fileSystem == b.fileSystem) continue;
            return true;
        }
    // Places of files of one file system: blocks that two files claim.
    if ((placesMeet && against == &other) || (other.placesMeet && other.against == this)) return true;
    for (int i = 0; i < extentsUsed; ++i)
        for (int j = 0; j < other.extentsUsed; ++j)
            if (placesConflict(extents[i], other.extents[j])) return true;
    return sharesWithUnseen(other) || other.sharesWithUnseen(*this);
}

// A file whose places are shared may share them with a file of the other
// side whose places are not known.
bool Storage::sharesWithUnseen(const Storage& other) const {
    for (int i = 0; i < notesUsed; ++i)
        for (int j = 0; j < other.notesUsed; ++j)
            if (notes[i].shared && other.notes[j].unseen && notes[i].device == other.notes[j].device &&
                (notes[i].fileSystem == 0 || notes[i].fileSystem != other.notes[j].fileSystem))
                return true;
    return false;
}
