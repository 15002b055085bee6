// SPDX-License-Identifier: MIT
// What the storage tests share: a command line of their own, a running
// image of an image's full size and images to burn.
#pragma once

#include "hostlib/ImageBuilder.h"
#include "tests/support/Testing.h"
#include "update/BootParams.h"
#include "update/ImageHeader.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage_testing {

using Lines = std::vector<std::string>;

inline const std::string kRunningOne = "[E] Updater::reflashBlock64k. Fallback partition is the running one!";
inline const std::string kOverwritten =
    "[E] Updater::verifyPartition. The running image was overwritten during the install!";

inline std::string burnLine(uint32_t offset) {
    return "[I] Updater:burn offset:" + std::to_string(offset) + ", size:65536";
}

inline std::vector<uint8_t> makeImage(uint64_t seed) {
    ImageRecipe recipe;
    recipe.seed = seed;
    recipe.versionMajor = 1, recipe.versionMinor = 6, recipe.versionPatch = 0;
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(buildImage(recipe, image, error)) << error;
    return image;
}

// A running image as long as an image: a running block 0 and other bytes.
inline std::vector<uint8_t> makeRunningImage(uint32_t seed) {
    auto bytes = runningBlock0();
    const auto rest = testing_support::randomBytes(kImageSize - bytes.size(), seed);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

class StorageGuardTest : public ::testing::Test {
protected:
    void setCmdline(const std::string& fallback, const std::string& header) {
        testing_support::writeFile(cmdline, "console=ttyS0 fallback=" + fallback + " header=" + header + "\n");
    }

    testing_support::TempDir dir;
    std::string cmdline = dir.file("cmdline");
    testing_support::ScopedValue<const char*> cmdlineAt{cmdlinePath, cmdline.c_str()};
};

}  // namespace storage_testing
