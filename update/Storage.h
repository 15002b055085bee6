// SPDX-License-Identifier: MIT
// What storage an open file or device reaches, as byte ranges of the
// things that hold the bytes: a file's inode, a disk, an MTD partition.
// Two descriptors touch the same bytes when any of their ranges overlap,
// whatever names or nodes led to them: a loop device and its backing file,
// two loop devices over one file, a disk and a partition of it, an MTD
// character device and its block device.
//
// Threads: any; no state. No heap: the burner calls it for every block.
#pragma once

#include <cstdint>
#include <sys/stat.h>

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
    static constexpr int kMaxRanges = 12;

    // Fills in what fd reaches. False when a link of the chain (a loop
    // device's backing file, a partition's disk) cannot be followed: then
    // the storage is not known and nothing may be written through fd.
    [[nodiscard]] bool describe(int fd);
    // The same from a stat result (the device's own ranges need only it).
    [[nodiscard]] bool describe(const struct stat& st);

    // True when any byte is reached by both.
    bool overlaps(const Storage& other) const;
    int size() const { return count; }
    const StorageRange& operator[](int i) const { return ranges[i]; }

private:
    bool add(StorageRange range);
    bool describeBlock(unsigned major, unsigned minor, uint64_t begin, uint64_t end, int depth);
    bool describeFile(const struct stat& st, uint64_t begin, uint64_t end, int depth);

    StorageRange ranges[kMaxRanges];
    int count = 0;
};
