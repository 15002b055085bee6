// SPDX-License-Identifier: MIT
// What storage an open file or device reaches, as byte ranges of the
// things that hold the bytes: a file's inode, a disk, an MTD partition.
// Two descriptors touch the same bytes when any of their ranges overlap,
// whatever names or nodes led to them: a loop device and its backing file,
// two loop devices over one file, a disk and a partition of it, an MTD
// character device and its block device.
//
// A descriptor is seen one of two ways:
//  - what a write through it reaches: a file's own bytes, a device's range
//    and, through partitions and loop devices, the range of the disk, the
//    device or the file beneath; and, for every file on the way, the whole
//    device its file system lives on and what lies beneath that;
//  - what an image read through it depends on: the same, but an image read
//    from a character device other than an MTD partition (a UBI volume,
//    say) lies on storage that is not mapped here.
// Loop devices are followed by their own status, never by the backing
// file's path, which a mount can cover or a namespace hide: a backing file
// by its device and inode, a backing device node (a loop over a loop, a
// partition, a disk, an alias made by mknod) by the device it opens, with
// the loop's offset and size limit, down to the disk.
// Every file on the way, also of a write, brings the device its file system
// lives on: a file's bytes lie somewhere on that device. Those ranges are
// marked with the file system, so that two files of one file system do not
// conflict by them, while a file system whose device lies over the running
// image's own bytes, or over another file system's, does. Where the file
// system tells where a file's bytes lie (FIEMAP), those places are kept
// too: two files of one file system whose places overlap (blocks claimed
// twice in a damaged file system, reflinked copies) are one storage. A
// file that cannot be asked (a loop device's backing file out of sight or
// unreadable) is kept apart by its inode alone, unless the other side
// has places shared with another file (the file system says so), which
// may be that one.
// Whatever cannot be followed or mapped (FUSE, overlay or network file
// systems, device-mapper, md, nbd, a device with slaves, a loop device whose
// backing is no file or block device) leaves the storage unknown, and then
// nothing may be written.
//
// Threads: any; no state. No heap: the burner calls it for every block.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// Where the MTD class lists its devices; each partition's entry lies in
// its master's folder when the master is a device of its own, with its
// "offset" in the master. Tests point it at a tree of their own.
extern const char* mtdClassPath;

struct StorageRange {
    enum Kind : uint8_t { File, BlockDevice, CharDevice, Mtd };
    Kind kind;
    uint64_t id1;  // File: st_dev; devices: major; Mtd: its number (a master's for its partitions)
    uint64_t id2;  // File: st_ino; devices: minor
    uint64_t begin, end;  // [begin, end) in bytes
    // 0: bytes the descriptor itself reaches; otherwise the device number
    // of the innermost file system whose device holds them (they were
    // reached as the place of a file of that file system).
    uint64_t fileSystem;
};

// Where a file system placed bytes of a file: a range of bytes of the
// device it lives on (its st_dev).
struct StorageExtent {
    uint64_t device;
    uint64_t begin, end;  // [begin, end) in bytes of that device
    // As StorageRange::fileSystem, of the file: 0 for a file the descriptor
    // itself reaches, otherwise the file system whose place it is.
    uint64_t fileSystem;
};

class Storage {
public:
    static constexpr int kMaxRanges = 32;
    // Places of the files on the way, merged where they touch: a file
    // written in one go has a handful. Those of a file more scattered join
    // their nearest kept ones, gap included: the trace then reaches more
    // than the file, never less. A trace made against another keeps none:
    // it compares each place with the other's as it finds it.
    static constexpr int kMaxExtents = 256;

    enum class Trace : uint8_t {
        Known,
        // A link of the chain could not be followed: a node, a sysfs entry
        // or a loop device's status that cannot be read, a chain too long,
        // a file whose places its file system cannot tell (FIEMAP failed or
        // flagged a place unknown).
        Untraceable,
        // A file lies on a file system whose storage cannot be mapped.
        UnknownFileSystem,
        // A block device that is neither a disk, a partition, a loop device
        // nor an MTD block device.
        UnknownDevice,
    };

    // What a write through fd reaches. Given against (kept unchanged while
    // this lives), the places of files are compared with against's as they
    // are found, exactly, and not kept: overlaps(*against) tells.
    [[nodiscard]] Trace describeWrite(int fd, const Storage* against = nullptr);
    // What the image read through fd depends on.
    [[nodiscard]] Trace describeDependencies(int fd);
    // What a write reaches, from a stat result alone (a loop device's node
    // is then looked up by its number).
    [[nodiscard]] Trace describeWrite(const struct stat& st);

    // True when any byte is reached by both: a byte that either reaches
    // itself, or that both reach as the place of files of different file
    // systems, or that both reach as the place of files of one file system
    // that tells where its files lie; also when one side has a file whose
    // places are unknown and the other a file of that file system whose
    // places are shared with another file.
    bool overlaps(const Storage& other) const;
    int size() const { return count; }
    const StorageRange& operator[](int i) const { return ranges[i]; }
    // After UnknownFileSystem or UnknownDevice: the device number of the
    // file system or of the device that stopped the trace.
    dev_t stoppedAt() const { return stop; }

private:
    bool add(StorageRange::Kind kind, uint64_t id1, uint64_t id2, uint64_t begin, uint64_t end);
    Trace describeNode(int fd, const struct stat& st, uint64_t begin, uint64_t end, int depth);
    Trace describeBlock(int fd, unsigned major, unsigned minor, uint64_t begin, uint64_t end, int depth);
    Trace describeLoop(int fd, unsigned major, unsigned minor, uint64_t begin, uint64_t end, int depth);
    Trace describeFileSystem(dev_t device, const long* magic, int depth);
    Trace describeMtd(unsigned number, uint64_t begin, uint64_t end, int depth);
    Trace stopped(Trace trace, dev_t at);
    Trace mapFile(int fd, dev_t device, uint64_t begin, uint64_t end);
    bool addExtent(uint64_t device, uint64_t begin, uint64_t end);
    bool note(uint64_t device, bool unseen, bool shared);
    bool sharesWithUnseen(const Storage& other) const;

    StorageRange ranges[kMaxRanges];
    int count = 0;
    StorageExtent extents[kMaxExtents];
    int extentsUsed = 0;
    const Storage* against = nullptr;
    bool placesMeet = false;  // a place met one of against's
    // File systems that hold a file of the trace whose places are unknown
    // (unseen), or that hold places of a file shared with another file.
    struct FileSystemNote {
        uint64_t device;      // of the file system
        uint64_t fileSystem;  // the mark of the file, as StorageRange's
        bool unseen, shared;
    };
    FileSystemNote notes[kMaxRanges];
    int notesUsed = 0;
    bool dependencies = false;
    dev_t stop = 0;
    uint64_t fileSystem = 0;  // the mark of the ranges added now
};
