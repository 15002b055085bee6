// SPDX-License-Identifier: MIT
// What storage an open file or device reaches, as byte ranges of the
// things that hold the bytes: a file's inode, a disk, an MTD partition.
// Two descriptors touch the same bytes when any of their ranges overlap,
// whatever names or nodes led to them: a loop device and its backing file,
// two loop devices over one file, a disk and a partition of it, an MTD
// character device and its block device.
//
// A descriptor is seen one of two ways:
//  - what a write through it reaches: a file's own bytes (its file system
//    keeps them apart from every other file's), a device's range and,
//    through partitions and loop devices, the range of the disk or the file
//    beneath;
//  - what an image read through it depends on: the same and, for every
//    file on the way (the image's own, a loop device's backing file), the
//    whole device its file system lives on and what lies beneath that.
// Loop devices are followed by their own status (the backing file's device
// and inode), never by the backing file's path, which a mount can cover or
// a namespace hide. Whatever cannot be followed or mapped (FUSE, overlay or
// network file systems, device-mapper, md, nbd, a device with slaves)
// leaves the storage unknown, and then nothing may be written.
//
// Threads: any; no state. No heap: the burner calls it for every block.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// What a firmware partition may be: a regular file (a stand-in for a
// device), a block device, or an MTD character device. Anything else (a
// FIFO, a socket, a directory, a terminal, /dev/zero) could hold a reader or
// never end.
[[nodiscard]] bool isPartitionStorage(const struct stat& st);

struct StorageRange {
    enum Kind : uint8_t { File, BlockDevice, CharDevice, Mtd };
    Kind kind;
    uint64_t id1;  // File: st_dev; devices: major; Mtd: its number
    uint64_t id2;  // File: st_ino; devices: minor
    uint64_t begin, end;  // [begin, end) in bytes
};

class Storage {
public:
    static constexpr int kMaxRanges = 16;

    enum class Trace : uint8_t {
        Known,
        // A link of the chain could not be followed: a node, a sysfs entry
        // or a loop device's status that cannot be read, a chain too long.
        Untraceable,
        // A file lies on a file system whose storage cannot be mapped.
        UnknownFileSystem,
        // A block device that is neither a disk, a partition, a loop device
        // nor an MTD block device.
        UnknownDevice,
    };

    // What a write through fd reaches.
    [[nodiscard]] Trace describeWrite(int fd);
    // What the image read through fd depends on.
    [[nodiscard]] Trace describeDependencies(int fd);
    // What a write reaches, from a stat result alone (a loop device's node
    // is then looked up by its number).
    [[nodiscard]] Trace describeWrite(const struct stat& st);

    // True when any byte is reached by both.
    bool overlaps(const Storage& other) const;
    int size() const { return count; }
    const StorageRange& operator[](int i) const { return ranges[i]; }
    // After UnknownFileSystem or UnknownDevice: the device number of the
    // file system or of the device that stopped the trace.
    dev_t stoppedAt() const { return stop; }

private:
    bool add(StorageRange range);
    Trace describeNode(int fd, const struct stat& st, uint64_t begin, uint64_t end, int depth);
    Trace describeBlock(int fd, unsigned major, unsigned minor, uint64_t begin, uint64_t end, int depth);
    Trace describeLoop(int fd, unsigned major, unsigned minor, uint64_t begin, uint64_t end, int depth);
    Trace describeFileSystem(dev_t device, const long* magic, int depth);
    Trace stopped(Trace trace, dev_t at);

    StorageRange ranges[kMaxRanges];
    int count = 0;
    bool dependencies = false;
    dev_t stop = 0;
};
