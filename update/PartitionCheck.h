// SPDX-License-Identifier: MIT
// A partition read the way the daemon verifies it: the whole partition,
// from its first byte to its end, against the imageCrc64 of its block 0.
// The daemon's verification and the tools that report on partitions (the
// bootloader model among them) call this one function, so that they judge
// a partition by one rule.
//
// The bytes are read from the medium, not from the kernel's cache of it,
// whoever else holds the partition open: a Success must be a fact about the
// flash. The read is direct (O_DIRECT) where the storage takes it; an MTD
// character device is never cached; elsewhere the cached pages are dropped
// first (POSIX_FADV_DONTNEED) and the read goes through the page cache,
// which then holds the medium's bytes unless another opener keeps pages of
// it dirty or mapped.
//
// Threads: any; no state. No heap: the burner's writer thread calls it.
#pragma once

#include "update/ImageHeader.h"

#include <nettle/umac.h>

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// The size of every verification read after the first (a block), and the
// least that the first read must give.
constexpr uint32_t kVerifyReadChunk = 4096;

struct PartitionCheck {
    enum class Outcome : uint8_t {
        Read,        // read to its end; computedCrc64 covers all of it
        // Its size, known before reading (a file's length, a device's
        // size), is not an image's: the checksum over the whole partition
        // cannot match. Only the first block was read; size is the
        // partition's and computedCrc64 covers the bytes read.
        OtherSize,
        NotOpened,   // open failed (error)
        NotStorage,  // not partition storage (isPartitionStorage); fileType says what
        ReadFailed,  // a read failed (error)
        TooShort,    // the first read gave fewer than the first-read minimum
    };
    Outcome outcome = Outcome::NotOpened;
    int error = 0;              // errno of NotOpened and ReadFailed
    mode_t fileType = 0;        // st_mode & S_IFMT, once opened
    // How the bytes were read.
    enum class Medium : uint8_t {
        Direct,     // O_DIRECT: from the medium
        Uncached,   // an MTD character device: its reads reach the flash
        PageCache,  // the storage takes no direct reads: through the page
                    // cache, after dropping what of it the kernel lets go
    };
    Medium medium = Medium::Direct;
    uint64_t size = 0;          // bytes read (OtherSize: the partition's size)
    bool hasHeader = false;     // at least the 116 header bytes were read
    ImageHeader header{};       // as read, imageCrc64 and bootSequence included
    uint64_t computedCrc64 = 0; // by the image checksum rule over every byte read
    uint64_t fingerprint = 0;   // readPartitionStart's instead: of every byte read, keyed

    // The daemon's verification passes: read to the end and the checksum
    // over all of it is the stored one.
    [[nodiscard]] bool checksumMatches() const {
        return outcome == Outcome::Read && hasHeader && computedCrc64 == header.imageCrc64;
    }
};

// The size of the partition behind fd, where it is known before reading:
// a file's length, a block device's (BLKGETSIZE64) or an MTD partition's
// (MEMGETINFO) size. False, with errno, when it cannot be asked.
[[nodiscard]] bool sizeBeforeReading(int fd, const struct stat& st, uint64_t& size);

// Opens path without blocking (a FIFO planted at it must not hold the
// reader), refuses what is not partition storage, then reads up to one
// block, which must give at least readChunk bytes, and after it readChunk
// bytes at a time (a block at a time when the reads are direct) until a
// read gives nothing, feeding every byte to the
// image checksum (bytes 32..47 of block 0 counted as 0xFF). readChunk 0
// means kVerifyReadChunk; more than a block is taken as a block. A
// partition whose size is known and is not an image's is read no further
// than its first block (OtherSize).
[[nodiscard]] PartitionCheck checkPartition(const char* path, uint32_t readChunk = kVerifyReadChunk);

// The key of a fingerprint: random bytes drawn by the process that compares
// the fingerprints, never written anywhere or shown.
struct FingerprintKey {
    uint8_t bytes[UMAC_KEY_SIZE];
};
// Draws a fresh key from the kernel's random source (getrandom, which
// waits only until the source is first seeded, early at boot); false with
// errno when it cannot.
[[nodiscard]] bool drawFingerprintKey(FingerprintKey& key);

// A keyed fingerprint of bytes in their order (UMAC-64): what the running
// image held, to tell that its bytes changed. Someone who knows the bytes
// but not the key cannot shape a change that keeps the value, unlike any
// unkeyed mix of public constants, which one chosen word can undo. The same
// bytes under one key give the same value however they are split into
// pieces; two keys give unrelated values. The value stays in memory: shown
// anywhere, it would help a forger.
class Fingerprint {
public:
    explicit Fingerprint(const FingerprintKey& key);
    void add(const uint8_t* data, size_t size);
    [[nodiscard]] uint64_t value();

private:
    struct umac64_ctx context;
};

// The first limit bytes of path (fewer when it is shorter), read from the
// medium as checkPartition reads, whatever its size, and summed by the
// fingerprint under key of every byte (no image checksum, no hole): what
// the running image held, to be compared after an install.
[[nodiscard]] PartitionCheck readPartitionStart(const char* path, uint64_t limit, const FingerprintKey& key);
