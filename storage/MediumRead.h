// SPDX-License-Identifier: MIT
// A partition read from its medium, not from the kernel's cache of it,
// whoever else holds it open: what a verification or a fingerprint sums
// must be a fact about the flash. The read is direct (O_DIRECT) where the
// storage takes it; an MTD character device is never cached; elsewhere the
// cached pages are dropped first (POSIX_FADV_DONTNEED) and the read goes
// through the page cache, which then holds the medium's bytes unless
// another opener keeps pages of it dirty or mapped.
//
// What may be read as a partition at all is decided here too. The bytes
// go, in their order, to a sink of the caller's; what they mean
// (an image's checksum, a fingerprint) is the sink's business.
//
// Threads: any; no state. No heap: the burner's writer thread calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// The first read's size and the most any read asks for: the buffer the
// reads go into, a block of the images this storage holds.
constexpr uint32_t kMediumFirstRead = 65536;
// The least a first read must give and the pieces of a read through the
// page cache, unless the caller asks for others.
constexpr uint32_t kMediumReadChunk = 4096;

// Linux's fixed major of the MTD character devices.
constexpr unsigned kMtdCharMajor = 90;

// What a firmware partition may be: a regular file (a stand-in for a
// device), a block device, or an MTD character device. Anything else (a
// FIFO, a socket, a directory, a terminal, /dev/zero) could hold a reader or
// never end.
[[nodiscard]] bool isPartitionStorage(const struct stat& st);

// What a read of the medium found, whatever its bytes meant.
struct MediumRead {
    enum class Outcome : uint8_t {
        Read,        // read to its end (or to the limit)
        // Its size, known before reading (a file's length, a device's
        // size), is not the expected one: only the first read was made;
        // size is the partition's.
        OtherSize,
        NotOpened,   // open failed (error)
        NotStorage,  // not partition storage (isPartitionStorage); fileType says what
        ReadFailed,  // a read failed (error)
        TooShort,    // the first read gave fewer than the first-read minimum
    };
    Outcome outcome = Outcome::NotOpened;
    int error = 0;        // errno of NotOpened and ReadFailed
    mode_t fileType = 0;  // st_mode & S_IFMT, once opened
    // How the bytes were read.
    enum class Medium : uint8_t {
        Direct,     // O_DIRECT: from the medium
        Uncached,   // an MTD character device: its reads reach the flash
        PageCache,  // the storage takes no direct reads: through the page
                    // cache, after dropping what of it the kernel lets go
    };
    Medium medium = Medium::Direct;
    uint64_t size = 0;  // bytes read (OtherSize: the partition's size)
};

// Takes the bytes read, in their order from the partition's first byte.
// The first call carries the first read (up to kMediumFirstRead bytes).
class MediumSink {
public:
    virtual void take(const uint8_t* data, size_t size) = 0;

protected:
    ~MediumSink() = default;
};

struct MediumReadPlan {
    // The least the first read must give (fewer: TooShort), and the size
    // of each read after it through the page cache. 0 means
    // kMediumReadChunk; more than kMediumFirstRead is taken as
    // kMediumFirstRead. Direct reads go kMediumFirstRead at a time.
    uint32_t readChunk = kMediumReadChunk;
    uint64_t limit = UINT64_MAX;  // the most bytes read
    // When not 0: a partition whose size is known before reading and is
    // another is read no further than its first read (OtherSize).
    uint64_t expectedSize = 0;
};

// The size of the partition behind fd, where it is known before reading:
// a file's length, a block device's (BLKGETSIZE64) or an MTD partition's
// (MEMGETINFO) size. False, with errno, when it cannot be asked.
[[nodiscard]] bool sizeBeforeReading(int fd, const struct stat& st, uint64_t& size);

// Opens path without blocking (a FIFO planted at it must not hold the
// reader), refuses what is not partition storage, then reads up to
// kMediumFirstRead bytes, which must give at least readChunk bytes, and
// after them pieces until a read gives nothing or the limit is reached,
// handing every byte to sink.
[[nodiscard]] MediumRead readMedium(const char* path, const MediumReadPlan& plan, MediumSink& sink);
