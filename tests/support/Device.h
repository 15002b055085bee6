// SPDX-License-Identifier: MIT
// A simulated device for tests: a command line file, the running image's
// block 0, a fallback partition file and a key folder, and the chunk
// messages a sender would publish.
#pragma once

#include "hostlib/ImageBuilder.h"
#include "tests/support/Testing.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

constexpr uint32_t kRunningBootSequence = 41;

struct DeviceFiles {
    DeviceFiles();

    // Rewrites the command line; empty paths are left out.
    void setCmdline(const std::string& fallbackPath, const std::string& headerPath);
    void writeKey(const std::string& identity, uint8_t fill = 0x42);

    TempDir dir;
    std::string cmdline = dir.file("cmdline");
    std::string running = dir.file("running");      // version 2.00.7, bootSequence 41
    std::string partition = dir.file("fallback");  // 0xE30000 zero bytes
    std::string keys = dir.file("keys");
};

std::vector<uint8_t> buildTestImage(const ImageRecipe& recipe);
std::vector<uint8_t> referenceImage(size_t release, char variant = 'a');

// A chunk message: flags, the 24-bit index, blockSize and the block.
std::vector<uint8_t> chunkMessage(uint32_t index, uint8_t flags, const uint8_t* block,
                                  uint32_t blockSize = 65536);
std::vector<uint8_t> imageChunk(const std::vector<uint8_t>& image, uint32_t index, uint8_t flags);

// The image as the burner leaves it: bootSequence one above the running one.
std::vector<uint8_t> installed(std::vector<uint8_t> image);

}  // namespace testing_support
