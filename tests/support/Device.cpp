// SPDX-License-Identifier: MIT
#include "tests/support/Device.h"

#include "update/ChunkMessage.h"

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace testing_support {

// Lays out the files a simulated device consists of and builds the images and chunks tests feed to
// it. The constructor writes the running block 0 and a zeroed partition, then has setCmdline()
// name both. The image builders throw on failure, so a test never goes on with a half-built image.
DeviceFiles::DeviceFiles() {
    RunningBlock0Recipe block;
    block.bootSequence = kRunningBootSequence;
    writeFile(running, runningBlock0(block));
    writeFile(partition, std::vector<uint8_t>(kImageSize, 0));
    ::mkdir(keys.c_str(), 0700);
    setCmdline(partition, running);
}

// Replaces the whole file, so a path given in an earlier call does not linger.
void DeviceFiles::setCmdline(const std::string& fallbackPath, const std::string& headerPath) {
    std::string line = "console=ttyS0,115200 root=/dev/mmcblk0p2";
    if (!headerPath.empty()) line += " header=" + headerPath;
    if (!fallbackPath.empty()) line += " fallback=" + fallbackPath;
    writeFile(cmdline, line + "\n");
}

void DeviceFiles::writeKey(const std::string& identity, uint8_t fill) {
    const std::string path = keys + "/" + identity + ".key";
    writeFile(path, std::vector<uint8_t>(32, fill));
    // writeFile() leaves the mode to the umask, so the owner-only mode is set explicitly.
    if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("chmod " + path);
}

std::vector<uint8_t> buildTestImage(const ImageRecipe& recipe) {
    std::vector<uint8_t> image;
    std::string error;
    if (!buildImage(recipe, image, error)) throw std::runtime_error(error);
    return image;
}

std::vector<uint8_t> referenceImage(size_t release, char variant) {
    ImageRecipe recipe;
    if (!referenceImageRecipe(release, variant, recipe)) throw std::runtime_error("no reference image");
    return buildTestImage(recipe);
}

std::vector<uint8_t> chunkMessage(uint32_t index, uint8_t flags, const uint8_t* block, uint32_t blockSize) {
    return makeChunk(index, flags, block, blockSize);
}

std::vector<uint8_t> imageChunk(const std::vector<uint8_t>& image, uint32_t index, uint8_t flags) {
    // Block 2, for instance, starts at byte 131072. The image must hold the whole block at index.
    return chunkMessage(index, flags, &image[size_t(index) * kBlockSize]);
}

// Works on its own copy, leaving the caller's image as it was, and stores 42 in bytes 40 to 43,
// lowest byte first.
std::vector<uint8_t> installed(std::vector<uint8_t> image) {
    writeLe32(&image[40], kRunningBootSequence + 1);
    return image;
}

}  // namespace testing_support
