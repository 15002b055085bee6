// SPDX-License-Identifier: MIT
#include "update/BootSelection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

PartitionImage inspectPartition(const std::string& path) {
    PartitionImage image;
    image.path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        image.problem = std::strerror(errno);
        return image;
    }
    std::vector<uint8_t> block(kBlockSize);
    ImageChecksum checksum;
    while (checksum.bytesAdded() < kImageSize) {
        const size_t want = size_t(std::min<uint64_t>(kBlockSize, kImageSize - checksum.bytesAdded()));
        const ssize_t got = ::read(fd, block.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            image.problem = std::strerror(errno);
            break;
        }
        if (got == 0) {
            image.problem = "shorter than an image (" + std::to_string(checksum.bytesAdded()) + " bytes)";
            break;
        }
        // The header lies wholly in the first read unless that read was
        // shorter than a header, which a device or regular file never gives.
        if (checksum.bytesAdded() == 0 && size_t(got) >= sizeof(ImageHeader)) {
            image.header = ImageHeader::fromBytes(block.data());
            image.hasHeader = true;
        }
        checksum.add(block.data(), size_t(got));
    }
    ::close(fd);
    image.computedCrc64 = checksum.value();
    image.checksumOk = image.problem.empty() && image.hasHeader && image.computedCrc64 == image.header.imageCrc64;
    return image;
}

bool bootSequenceAfter(uint32_t a, uint32_t b) {
    const uint32_t distance = a - b;
    return distance != 0 && distance < 0x80000000u;
}

BootChoice chooseBoot(const PartitionImage& running, const PartitionImage& fallback) {
    if (!running.checksumOk) return fallback.checksumOk ? BootChoice::Fallback : BootChoice::None;
    if (!fallback.checksumOk) return BootChoice::Running;
    return bootSequenceAfter(fallback.header.bootSequence, running.header.bootSequence) ? BootChoice::Fallback
                                                                                        : BootChoice::Running;
}
