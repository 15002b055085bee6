// SPDX-License-Identifier: MIT
// What the storage tests share: a command line of their own, a running
// image, images to burn, and the guard's table of burns with their reasons.
#pragma once

#include "hostlib/ImageBuilder.h"
#include "tests/support/PartitionFiles.h"
#include "tests/support/Testing.h"
#include "update/BootParams.h"
#include "update/ImageHeader.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

// A burn's reason by its name, in a failed expectation.
inline void PrintTo(Updater::BurnResult::Reason reason, std::ostream* out) {
    // In the order of the enumeration.
    static const char* const names[] = {"Burned", "NotDefined", "OutOfRange", "RunningNotIdentified",
                                        "RunningNoImage", "RunningUnknownFileSystem", "RunningUnknownDevice",
                                        "NotStorage", "RunningImage", "FallbackUntraceable",
                                        "FallbackUnknownFileSystem", "FallbackUnknownDevice", "Failed"};
    static_assert(sizeof names / sizeof names[0] == size_t(Updater::BurnResult::Reason::Failed) + 1, "every reason");
    const size_t at = size_t(reason);
    if (at < sizeof names / sizeof names[0])
        *out << names[at];
    else
        *out << "reason " << at;
}

namespace storage_testing {

using Lines = std::vector<std::string>;
using Reason = Updater::BurnResult::Reason;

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

// The device number of the file system path lies on, as a trace stops at it.
inline dev_t fileSystemOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_dev;
}
// The device number of the device node path.
inline dev_t deviceOf(const std::string& node) {
    struct stat st {};
    EXPECT_EQ(::stat(node.c_str(), &st), 0) << node;
    return st.st_rdev;
}

class StorageGuardTest : public ::testing::Test {
protected:
    // An empty value leaves its parameter out.
    void setCmdline(const std::string& fallback, const std::string& header) {
        std::string line = "console=ttyS0";
        if (!fallback.empty()) line += " fallback=" + fallback;
        if (!header.empty()) line += " header=" + header;
        testing_support::writeFile(cmdline, line + "\n");
    }

    testing_support::TempDir dir;
    std::string cmdline = dir.file("cmdline");
    testing_support::ScopedValue<const char*> cmdlineAt{cmdlinePath, cmdline.c_str()};
};

// A running image's block 0 in a file and a fallback file of an image's
// size, and the guard's table: each case burns block 0 of an image with
// its command line, and the burn's reason (and where a trace stopped) is
// the case's. Only a burn puts the block into the fallback; the running
// image stays as it was on its medium.
class GuardTest : public StorageGuardTest {
protected:
    void SetUp() override {
        testing_support::writeFile(partition, std::vector<uint8_t>(kImageSize, 0));
        testing_support::writeFile(running, runningBlock0());
    }

    // Makes path begin with a running image's header, keeping the rest of
    // its first block (a disk's partition table).
    static void holdRunningImage(const std::string& path) { testing_support::holdHeader(path, runningBlock0()); }

    struct GuardCase {
        std::string what, header, fallback;
        Reason reason;
        dev_t stoppedAt = 0;  // where the trace stopped, for the Unknown reasons
    };
    void expectGuardCases(const std::vector<GuardCase>& cases) {
        auto block = makeImage(21);
        block.resize(kBlockSize);
        for (const GuardCase& c : cases) {
            SCOPED_TRACE(c.what + ": header=" + c.header + " fallback=" + c.fallback);
            setCmdline(c.fallback, c.header);
            const auto headerBefore = testing_support::mediumContentOf(c.header);
            auto holdsBlock = [&] {
                const auto now = testing_support::contentOf(c.fallback);
                return now.size() >= kBlockSize && std::equal(block.begin(), block.end(), now.begin());
            };
            if (holdsBlock()) {
                ADD_FAILURE() << "a case needs a fallback that the block has not reached yet";
                continue;
            }
            Updater updater;
            const Updater::BurnResult result = updater.burnBlock(block.data(), 0);
            EXPECT_EQ(result.reason, c.reason);
            EXPECT_EQ(result.device, c.stoppedAt);
            EXPECT_EQ(testing_support::mediumContentOf(c.header), headerBefore);
            // A mounted file system may write its own device meanwhile:
            // what counts is whether the block reached the fallback.
            EXPECT_EQ(holdsBlock(), result.burned());
        }
    }

    std::string partition = dir.file("fallback");
    std::string running = dir.file("running");
};

}  // namespace storage_testing
