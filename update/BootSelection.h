// SPDX-License-Identifier: MIT
// What a partition holds, judged by the daemon's own rules, and the
// bootloader's choice between the running and the fallback partition: the
// image with the newer boot sequence number among the bootable ones.
#pragma once

#include "update/ImageHeader.h"
#include "update/PartitionCheck.h"

#include <cstdint>
#include <string>

struct PartitionImage {
    std::string path;
    // Empty when the partition was read to its end; otherwise why not (it
    // could not be opened or read, or is not partition storage). Nothing
    // about its bootability is known then.
    std::string problem;
    // The partition's size when readable: the bytes read, or the size known
    // before reading when it is not an image's (then only block 0 is read).
    uint64_t size = 0;
    ImageHeader header{};        // the first 116 bytes, when there were that many
    bool hasHeader = false;
    // Block 0's header bytes are all 0xFF (erased flash) or all 0x00: no
    // image at all, whatever its words would read as.
    bool blank = false;
    bool block0Ok = false;       // the daemon's block 0 acceptance rule holds
    uint64_t computedCrc64 = 0;  // the daemon's checksum, over what was read
    bool checksumOk = false;     // the daemon's verification passes
    bool bootable = false;       // block0Ok and checksumOk

    bool readable() const { return problem.empty(); }
    bool hasImage() const { return hasHeader && !blank; }
};

// Reads path (a device node or a regular file) as the daemon's verification
// reads the fallback partition, and applies its block 0 rule: bootable
// exactly when the daemon would have reported the partition verified and
// accepted its block 0.
[[nodiscard]] PartitionImage inspectPartition(const std::string& path);

// True when boot sequence number a comes after b. The number wraps (the
// image after 0xFFFFFFFF gets 0), so "after" is reckoned as serial numbers
// are: a comes after b when a - b, in 32-bit arithmetic, lies in 1..2^31-1.
[[nodiscard]] bool bootSequenceAfter(uint32_t a, uint32_t b);

// Unknown: a partition could not be read, so no choice can be made.
enum class BootChoice { Running, Fallback, None, Unknown };

// The partition that boots next: of the two bootable images, the one whose
// boot sequence comes after the other's; the running one when neither
// comes after the other; None when neither is bootable; Unknown when either
// could not be read.
[[nodiscard]] BootChoice chooseBoot(const PartitionImage& running, const PartitionImage& fallback);
