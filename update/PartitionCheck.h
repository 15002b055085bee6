// SPDX-License-Identifier: MIT
// A partition judged the way the daemon verifies it: the whole partition,
// from its first byte to its end, against the imageCrc64 of its block 0.
// The daemon's verification and the tools that report on partitions (the
// bootloader model among them) call this one function, so that they judge
// a partition by one rule. The bytes come from the medium read
// (storage/MediumRead.h): from the flash, whoever else holds it open.
//
// Threads: any; no state. No heap: the burner's writer thread calls it.
#pragma once

#include "storage/MediumRead.h"
#include "update/ImageHeader.h"

#include <cstdint>

// The size of every verification read after the first (a block), and the
// least that the first read must give.
constexpr uint32_t kVerifyReadChunk = kMediumReadChunk;
// The medium read's first read is block 0: its header and its checksum's hole.
static_assert(kMediumFirstRead == kBlockSize, "the first read is block 0");

// How the partition was read (outcome, error, fileType, medium, size), and
// what the image checksum rule found in it. Read: read to its end, and
// computedCrc64 covers all of it. OtherSize: its size, known before
// reading, is not an image's, so the checksum over the whole partition
// cannot match; only block 0 was read, size is the partition's and
// computedCrc64 covers the bytes read.
struct PartitionCheck : MediumRead {
    bool hasHeader = false;     // at least the 116 header bytes were read
    ImageHeader header{};       // as read, imageCrc64 and bootSequence included
    uint64_t computedCrc64 = 0; // by the image checksum rule over every byte read

    // The daemon's verification passes: read to the end and the checksum
    // over all of it is the stored one.
    [[nodiscard]] bool checksumMatches() const {
        return outcome == Outcome::Read && hasHeader && computedCrc64 == header.imageCrc64;
    }
};

// Reads path from its medium (readMedium, in pieces of readChunk; 0 means
// kVerifyReadChunk, more than a block is taken as a block), feeding every
// byte to the image checksum (bytes 32..47 of block 0 counted as 0xFF) and
// block 0's first bytes to the header. A partition whose size is known and
// is not an image's is read no further than its first block (OtherSize).
[[nodiscard]] PartitionCheck checkPartition(const char* path, uint32_t readChunk = kVerifyReadChunk);
