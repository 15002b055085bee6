// SPDX-License-Identifier: MIT
// The verification's read of the medium: past the kernel's cache whoever
// holds the partition, in any pieces, and no further than block 0 where
// the size known before reading is not an image's.
#include "tests/storage/StorageFixture.h"
#include "update/BootSelection.h"
#include "update/PartitionCheck.h"

#include <fcntl.h>
#include <iostream>
#include <unistd.h>

using namespace storage_testing;
using testing_support::LoopDevice;
using testing_support::writeFile;

namespace {

// The pieces the verification reads in change nothing of what it sums,
// also where a caller asks for none or for more than a block.
TEST_F(GuardTest, TheVerificationReadSumsTheWholePartitionInAnyPieces) {
    writeFile(partition, makeImage(17));
    for (const uint32_t piece : {0u, 512u, 4096u, 65536u, 65537u, 1u << 20}) {
        SCOPED_TRACE(piece);
        const PartitionCheck check = checkPartition(partition.c_str(), piece);
        EXPECT_EQ(check.outcome, PartitionCheck::Outcome::Read);
        EXPECT_EQ(check.size, kImageSize);
        EXPECT_TRUE(check.checksumMatches());
    }
}

// A Success is a fact about the medium, not about the kernel's cache of
// it: a loop device over a file stands for a flash, and after block 100 is
// burned one byte of that block changes in the file, behind the device's
// cache, as a flash that lost a bit would. With or without another reader
// holding the partition open (a status poller keeps its cache alive), the
// verification and the bootloader model see the lost byte; the medium left
// as burned verifies.
TEST_F(GuardTest, VerificationReadsTheMediumWhoeverHoldsThePartition) {
    LoopDevice loop(dir.file("medium"), kImageSize);
    if (!loop.available()) GTEST_SKIP() << "needs root and a free loop device";
    setCmdline(loop.path(), running);
    const auto image = makeImage(31);
    constexpr uint32_t kLostBlock = 100;
    constexpr off_t kLostByte = off_t(kLostBlock) * kBlockSize + 4321;
    struct Case {
        const char* what;
        bool byteLost, heldOpen;
    } cases[] = {
        {"a lost byte, nobody else holding the partition", true, false},
        {"a lost byte, another reader holding the partition", true, true},
        {"the medium as burned, another reader holding the partition", false, true},
        {"the medium as burned", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileDescriptor holder;
        if (c.heldOpen) {
            holder.reset(::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(holder.valid());
        }
        Updater updater;
        for (uint32_t i = 0; i < kBlockCount; ++i) {
            ASSERT_TRUE(updater.reflashBlock64k(&image[i * kBlockSize], i));
            if (i != kLostBlock || !c.byteLost) continue;
            const FileDescriptor medium(::open(dir.file("medium").c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(medium.valid());
            const uint8_t lost = uint8_t(image[size_t(kLostByte)] ^ 0x04);
            ASSERT_EQ(::pwrite(medium.get(), &lost, 1, kLostByte), 1);
            ASSERT_EQ(::fsync(medium.get()), 0);
        }
        ASSERT_TRUE(updater.finalize());
        if (c.heldOpen) {
            // The reader reads the partition, as a poller would: the device's
            // cache now holds every block.
            std::vector<uint8_t> piece(kBlockSize);
            for (off_t at = 0; ::pread(holder.get(), piece.data(), piece.size(), at) > 0; at += off_t(kBlockSize)) {
            }
        }
        const Updater::VerifyResult verified = updater.verifyInstalled();
        EXPECT_EQ(verified.reason, c.byteLost ? Updater::VerifyResult::Reason::ChecksumMismatch
                                              : Updater::VerifyResult::Reason::Verified);
        EXPECT_EQ(verified.check.medium, PartitionCheck::Medium::Direct);
        const PartitionImage seen = inspectPartition(loop.path());
        EXPECT_TRUE(seen.readable()) << seen.problem;
        EXPECT_EQ(seen.bootable, !c.byteLost);
        EXPECT_EQ(seen.checksumOk, !c.byteLost);
    }
}

// A partition whose size is not an image's is refused by its size, which
// is known before reading: a sparse file of 100 GiB, a block device of
// 4 MiB. Only its first block is read.
TEST_F(GuardTest, APartitionOfAnotherSizeIsRefusedByItsSizeUnread) {
    constexpr uint64_t k100GiB = 100ull << 30;
    writeFile(partition, makeImage(33));
    ASSERT_EQ(::truncate(partition.c_str(), off_t(k100GiB)), 0);
    std::vector<std::pair<std::string, uint64_t>> partitions{{partition, k100GiB}};
    LoopDevice device(dir.file("small"), 4 << 20);
    if (device.available()) {
        holdRunningImage(device.path());
        partitions.emplace_back(device.path(), 4 << 20);
    } else {
        std::cout << "skipped: the block device case needs root and a free loop device\n";
    }
    for (const auto& [path, size] : partitions) {
        SCOPED_TRACE(path);
        const PartitionCheck check = checkPartition(path.c_str());
        EXPECT_EQ(check.outcome, PartitionCheck::Outcome::OtherSize);
        EXPECT_EQ(check.size, size);
        EXPECT_TRUE(check.hasHeader);
        EXPECT_FALSE(check.checksumMatches());
        setCmdline(path, running);
        Updater updater;
        const Updater::VerifyResult verified = updater.verifyInstalled();
        EXPECT_EQ(verified.reason, Updater::VerifyResult::Reason::OtherSize);
        EXPECT_EQ(verified.check.size, size);
        const PartitionImage seen = inspectPartition(path);
        EXPECT_TRUE(seen.readable()) << seen.problem;
        EXPECT_EQ(seen.size, size);
        EXPECT_FALSE(seen.bootable);
    }
}

}  // namespace
