// SPDX-License-Identifier: MIT
// What a partition made in a test holds, read as it is or past every cache,
// and a running image's header planted at its start.
#pragma once

#include "update/ImageHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace testing_support {

// What path holds (nothing for a folder or what cannot be read).
inline std::vector<uint8_t> contentOf(const std::string& path) {
    std::vector<uint8_t> content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return content;
    std::vector<uint8_t> buffer(65536);
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
        content.insert(content.end(), buffer.begin(), buffer.begin() + got);
    ::close(fd);
    return content;
}

// What path holds on its medium: read directly, past every cache, where
// the storage takes it (what cannot be read so is read as it is).
inline std::vector<uint8_t> mediumContentOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECT);
    if (fd < 0) return contentOf(path);
    std::vector<uint8_t> content;
    void* raw = nullptr;
    if (::posix_memalign(&raw, 4096, 65536) != 0) {
        ::close(fd);
        return contentOf(path);
    }
    const std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(raw), &std::free);
    ssize_t got;
    while ((got = ::read(fd, buffer.get(), 65536)) > 0) {
        content.insert(content.end(), buffer.get(), buffer.get() + got);
        if (got < 65536) break;
    }
    ::close(fd);
    return got < 0 ? contentOf(path) : content;
}

// Makes path (a file or a device) begin with header's first bytes (a
// running image's), keeping the rest of its first block (a disk's
// partition table).
inline void holdHeader(const std::string& path, const std::vector<uint8_t>& header) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    std::vector<uint8_t> block(kBlockSize, 0);
    ASSERT_GE(::pread(fd, block.data(), block.size(), 0), 0);
    std::copy(header.begin(), header.begin() + sizeof(ImageHeader), block.begin());
    EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 0), ssize_t(block.size()));
    ::close(fd);
}

}  // namespace testing_support
