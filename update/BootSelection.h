// SPDX-License-Identifier: MIT
// What a partition holds, read the way a bootloader reads it, and the
// bootloader's choice between the running and the fallback partition: the
// image with the newer boot sequence number among those whose checksum
// verifies.
#pragma once

#include "update/ImageHeader.h"

#include <cstdint>
#include <string>

struct PartitionImage {
    std::string path;
    // Empty when the image was read in full; otherwise why not (the
    // partition could not be opened or read, or is shorter than an image).
    std::string problem;
    ImageHeader header{};        // the first 116 bytes, when there were that many
    bool hasHeader = false;
    uint64_t computedCrc64 = 0;  // by the image checksum rule, over the image's bytes
    bool checksumOk = false;     // read in full and the stored imageCrc64 matches
};

// Reads the first 0xE30000 bytes of path (a device node or a file) a block
// at a time and checks them against the checksum stored in block 0. Bytes
// after the image do not count.
[[nodiscard]] PartitionImage inspectPartition(const std::string& path);

// True when boot sequence number a comes after b. The number wraps (the
// image after 0xFFFFFFFF gets 0), so "after" is reckoned as serial numbers
// are: a comes after b when a - b, in 32-bit arithmetic, lies in 1..2^31-1.
[[nodiscard]] bool bootSequenceAfter(uint32_t a, uint32_t b);

enum class BootChoice { Running, Fallback, None };

// The partition that boots next: of the two images whose checksum verifies,
// the one whose boot sequence comes after the other's; the running one when
// neither comes after the other; None when no image verifies.
[[nodiscard]] BootChoice chooseBoot(const PartitionImage& running, const PartitionImage& fallback);
