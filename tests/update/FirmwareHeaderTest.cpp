// SPDX-License-Identifier: MIT
#include "hostlib/ImageBuilder.h"
#include "tests/support/Testing.h"
#include "update/BootParams.h"
#include "update/FirmwareHeader.h"

#include <gtest/gtest.h>

#include <unistd.h>

using testing_support::LogCapture;
using testing_support::ScopedValue;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

class FirmwareHeaderTest : public ::testing::Test {
protected:
    // A running image's first block with the given version.
    void writeRunningBlock(uint32_t major, uint32_t minor, uint32_t patch, size_t size = kBlockSize) {
        RunningBlock0Recipe block;
        block.versionMajor = major, block.versionMinor = minor, block.versionPatch = patch;
        block.settings = 42;
        block.fill = 0xFF;
        block.size = size;
        writeFile(running, runningBlock0(block));
    }

    TempDir dir;
    std::string cmdline = dir.file("cmdline");
    std::string running = dir.file("running");
    ScopedValue<const char*> cmdlineAt{cmdlinePath, cmdline.c_str()};
};

TEST_F(FirmwareHeaderTest, ReadsTheRunningHeader) {
    writeFile(cmdline, "quiet header=" + running + "\n");
    writeRunningBlock(2, 7, 1);
    ImageHeader h{};
    ASSERT_TRUE(FirmwareHeader::readCurrentHeader(h));
    EXPECT_EQ(h.magic, kImageMagic);
    EXPECT_EQ(h.versionMinor, 7u);
    EXPECT_EQ(h.settings, 42u);
}

TEST_F(FirmwareHeaderTest, FailuresAndWhichOfThemLog) {
    ImageHeader h{};
    {
        writeFile(cmdline, "quiet fallback=/dev/x\n");
        LogCapture log;
        EXPECT_FALSE(FirmwareHeader::readCurrentHeader(h));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[E] FirmwareHeader. Can't find current header in cmdline!"});
    }
    {
        writeFile(cmdline, "header=" + running + " quiet\n");
        writeRunningBlock(1, 2, 3, kBlockSize - 1);
        LogCapture log;
        EXPECT_FALSE(FirmwareHeader::readCurrentHeader(h));
        ::unlink(running.c_str());
        EXPECT_FALSE(FirmwareHeader::readCurrentHeader(h));
        EXPECT_TRUE(log.lines().empty());
    }
    {
        // A path of 128 characters does not fit the 128-byte buffer.
        writeFile(cmdline, "header=/" + std::string(127, 'x') + " quiet\n");
        LogCapture log;
        EXPECT_FALSE(FirmwareHeader::readCurrentHeader(h));
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST(VersionString, FormatsMinorWithTwoDigits) {
    struct Case {
        uint32_t major, minor, patch;
        const char* text;
    };
    for (const Case& c : {Case{1, 5, 3, "1.05.3"}, Case{2, 123, 0, "2.123.0"},
                          Case{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "4294967295.4294967295.4294967295"}}) {
        ImageHeader h{};
        h.versionMajor = c.major, h.versionMinor = c.minor, h.versionPatch = c.patch;
        EXPECT_STREQ(FirmwareHeader::versionString(h), c.text);
        EXPECT_STREQ(FirmwareHeader::versionText(h).text, c.text);  // the caller's own copy, whole
    }
}

// The only test of this program that calls currentVersion: the cache is per
// process and is never refreshed.
TEST_F(FirmwareHeaderTest, CurrentVersionIsWorkedOutOnceAndKept) {
    writeFile(cmdline, "header=" + running + "\n");
    EXPECT_STREQ(FirmwareHeader::currentVersion(), "0.00.0");  // no running header yet
    writeRunningBlock(3, 4, 5);
    EXPECT_STREQ(FirmwareHeader::currentVersion(), "0.00.0");
    ImageHeader other{};
    other.versionMajor = 9;
    const char* current = FirmwareHeader::currentVersion();
    EXPECT_STREQ(FirmwareHeader::versionString(other), "9.00.0");
    EXPECT_STREQ(current, "0.00.0");  // the two texts live in separate buffers
}

}  // namespace
