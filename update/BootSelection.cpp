// SPDX-License-Identifier: MIT
#include "update/BootSelection.h"

#include <cstring>
#include <sys/stat.h>

namespace {

bool allBytesAre(const uint8_t* bytes, size_t size, uint8_t value) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != value) return false;
    return true;
}

std::string fileTypeName(mode_t type) {
    switch (type) {
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFDIR: return "a directory";
        case S_IFCHR: return "a character device that is not an MTD partition";
        default: return "not a file or device";
    }
}

std::string problemOf(const PartitionCheck& check) {
    switch (check.outcome) {
        case PartitionCheck::Outcome::NotOpened: return std::strerror(check.error);
        case PartitionCheck::Outcome::ReadFailed:
            return std::string(std::strerror(check.error)) + " (after " + std::to_string(check.size) + " bytes)";
        case PartitionCheck::Outcome::NotStorage:
            return "not a regular file, block device or MTD partition: " + fileTypeName(check.fileType);
        case PartitionCheck::Outcome::Read:
        case PartitionCheck::Outcome::OtherSize:
        case PartitionCheck::Outcome::TooShort: break;
    }
    return "";
}

}  // namespace

PartitionImage inspectPartition(const std::string& path) {
    PartitionImage image;
    image.path = path;
    const PartitionCheck check = checkPartition(path.c_str());
    image.problem = problemOf(check);
    if (!image.readable()) return image;
    image.size = check.size;
    image.header = check.header;
    image.hasHeader = check.hasHeader;
    if (image.hasHeader) {
        uint8_t bytes[sizeof(ImageHeader)];
        check.header.toBytes(bytes);
        image.blank = allBytesAre(bytes, sizeof bytes, 0xFF) || allBytesAre(bytes, sizeof bytes, 0x00);
        image.block0Ok = isAcceptableBlock0(check.header);
    }
    image.computedCrc64 = check.computedCrc64;
    image.checksumOk = check.checksumMatches();
    image.bootable = image.block0Ok && image.checksumOk;
    return image;
}

bool bootSequenceAfter(uint32_t a, uint32_t b) {
    const uint32_t distance = a - b;
    return distance != 0 && distance < 0x80000000u;
}

BootChoice chooseBoot(const PartitionImage& running, const PartitionImage& fallback) {
    if (!running.readable() || !fallback.readable()) return BootChoice::Unknown;
    if (!running.bootable) return fallback.bootable ? BootChoice::Fallback : BootChoice::None;
    if (!fallback.bootable) return BootChoice::Running;
    return bootSequenceAfter(fallback.header.bootSequence, running.header.bootSequence) ? BootChoice::Fallback
                                                                                        : BootChoice::Running;
}
