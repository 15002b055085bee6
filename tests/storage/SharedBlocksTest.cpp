// SPDX-License-Identifier: MIT
// Two files of one file system that share blocks are one storage: an ext4
// made here and damaged with debugfs so that files claim the running
// image's blocks (what e2fsck reports as multiply-claimed blocks), mounted
// in a mount namespace of the test's own through a loop device.
#include "tests/storage/StorageFixture.h"

#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace storage_testing;
using testing_support::LoopDevice;
using testing_support::PrivateMounts;
using testing_support::readFile;
using testing_support::run;
using testing_support::writeFile;

namespace {

constexpr uint32_t kFsBlock = 4096;

// The physical block that holds logical block `block` of path in the file
// system image fs, as debugfs says; 0 when it cannot tell.
uint64_t physicalBlock(const std::string& fs, const std::string& path, uint64_t block) {
    const auto r = run("debugfs -R 'bmap " + path + " " + std::to_string(block) + "' '" + fs + "' 2>/dev/null | tail -n 1");
    if (r.exitCode != 0) return 0;
    return std::strtoull(r.output.c_str(), nullptr, 10);
}

// Runs debugfs's commands, one a line, on the file system image fs, writing
// (the paths in them hold no quote or space: the test's folder is made so).
void debugfs(const std::string& fs, const std::string& commands) {
    const auto r = run("printf '" + commands + "' | debugfs -w -f - '" + fs + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

class SharedBlocksTest : public StorageGuardTest {
protected:
    // Makes an ext4 of size bytes holding files (name, content) in image.
    bool makeFileSystem(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files, uint64_t size,
                        const std::string& image) {
        const std::string content = image + ".content";
        EXPECT_EQ(::mkdir(content.c_str(), 0700), 0);
        for (const auto& [name, bytes] : files) writeFile(content + "/" + name, bytes);
        const auto mkfs = run("mke2fs -q -F -t ext4 -b 4096 -m 0 -E lazy_itable_init=0,lazy_journal_init=0 -d '" +
                              content + "' '" + image + "' " + std::to_string(size / 1024) + "k");
        EXPECT_EQ(mkfs.exitCode, 0) << mkfs.output;
        return mkfs.exitCode == 0;
    }
    // Mounts the file system in image at `at` through a loop device, in a
    // mount namespace of the test's own.
    bool mountFileSystem(const std::string& image, const std::string& at) {
        disks.push_back(std::make_unique<LoopDevice>(LoopDevice::Existing{}, image));
        if (!disks.back()->available()) return false;
        if (!mounts) mounts = std::make_unique<PrivateMounts>();
        if (!mounts->available()) return false;
        EXPECT_EQ(::mkdir(at.c_str(), 0700), 0);
        std::string error;
        EXPECT_TRUE(mounts->mount("mount " + disks.back()->path() + " '" + at + "'", at, error)) << error;
        return true;
    }
    // The digest of what path holds on its medium, past the page cache.
    static std::string onMedium(const std::string& path) {
        return run("dd if='" + path + "' iflag=direct bs=65536 status=none | sha256sum").output;
    }

    std::string fs = dir.file("fs.img"), mnt = dir.file("mnt");
    std::vector<std::unique_ptr<LoopDevice>> disks;
    std::unique_ptr<PrivateMounts> mounts;  // unmounts before the loop devices go
};

// Files that claim some or all of the running image's blocks, and loop
// devices over them or over the running image: each is refused before any
// write, and the running image stays as it was; a file with blocks of its
// own beside them burns.
TEST_F(SharedBlocksTest, FilesThatClaimTheRunningImagesBlocksAreTheRunningImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    const auto runningImage = makeRunningImage(81);
    // Partitions of an image's size; zeros are left out as holes.
    auto separate = testing_support::randomBytes(kBlockSize, 83);
    separate.resize(kImageSize, 0);
    ASSERT_TRUE(makeFileSystem({{"running", runningImage},
                                {"one-block", std::vector<uint8_t>(kImageSize, 0)},
                                {"twin", std::vector<uint8_t>(kFsBlock, 1)},
                                {"separate", separate}},
                               24 << 20, fs));
    // "one-block" has block 3000 of the running image as its block 200,
    // far from the block burned below; "twin" is the running image's inode
    // copied, so it claims every block of it.
    const uint64_t shared = physicalBlock(fs, "/running", 3000);
    ASSERT_NE(shared, 0u);
    debugfs(fs, "bmap /one-block 200 " + std::to_string(shared) + "\\ncopy_inode /running /twin\\n");
    const auto check = run("e2fsck -fn '" + fs + "'");
    ASSERT_NE(check.output.find("Multiply-claimed block"), std::string::npos) << check.output;
    if (!mountFileSystem(fs, mnt)) GTEST_SKIP() << "needs a free loop device and a private mount namespace";
    const std::string running = mnt + "/running";
    LoopDevice overTwin(LoopDevice::Existing{}, mnt + "/twin"), overOneBlock(LoopDevice::Existing{}, mnt + "/one-block"),
        overRunning(LoopDevice::Existing{}, running);
    if (!overTwin.available() || !overOneBlock.available() || !overRunning.available())
        GTEST_SKIP() << "needs free loop devices";

    struct Case {
        std::string what, header, fallback;
        bool burns;
    } cases[] = {
        {"a file that claims every block of the running image", running, mnt + "/twin", false},
        {"a file that claims one block of it", running, mnt + "/one-block", false},
        {"a loop device over the first", running, overTwin.path(), false},
        {"a loop device over the second", running, overOneBlock.path(), false},
        {"header= a loop device over the running image, fallback= the second", overRunning.path(),
         mnt + "/one-block", false},
        {"a file with blocks of its own", running, mnt + "/separate", true},
    };
    auto block = makeImage(84);
    block.resize(kBlockSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setCmdline(c.fallback, c.header);
        const auto before = onMedium(running);
        Updater updater;
        EXPECT_EQ(updater.burnBlock(block.data(), 0).reason, c.burns ? Reason::Burned : Reason::RunningImage);
        EXPECT_EQ(onMedium(running), before);
        const auto fallback = readFile(c.fallback);
        EXPECT_EQ(std::equal(block.begin(), block.end(), fallback.begin()), c.burns);
    }
}

// A fallback with holes takes its places at the write, from what the file
// system holds free. Here the running image's blocks are marked free (a
// damaged bitmap) and all else is full, so the burn's block would land on
// them. Into the file itself, the places of the block's hole are taken
// first and traced: the burn is refused and the running image stays as it
// was.
// Through a loop device over such a file, the places are taken at the
// write: the burn is traced again once written and fails as the running
// image's, and no install can go on from it. Each case has a file system
// of its own, damaged alike.
TEST_F(SharedBlocksTest, ABurnThatLandsOnTheRunningImageIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    auto block = makeImage(87);
    block.resize(kBlockSize);
    for (const bool throughALoop : {false, true}) {
        SCOPED_TRACE(throughALoop ? "a loop device over a sparse file" : "a sparse file");
        const std::string image = dir.file(throughALoop ? "loop.img" : "file.img");
        const std::string at = dir.file(throughALoop ? "loop" : "file");
        ASSERT_TRUE(makeFileSystem({{"running", makeRunningImage(85)}}, 24 << 20, image));
        // The free space but for a few blocks taken by a filler, then the
        // running image's blocks marked free, in the bitmap and in the
        // counts (debugfs's freeb leaves those: the kernel would find no
        // space). The file system is one block group.
        const auto freeBlocks = [&] {
            const auto stats = run("dumpe2fs -h '" + image + "' 2>/dev/null | sed -n 's/^Free blocks: *//p'");
            return std::strtoull(stats.output.c_str(), nullptr, 10);
        };
        const uint64_t free = freeBlocks();
        ASSERT_GT(free, 8u);
        const std::string filler = dir.file("filler");
        writeFile(filler, testing_support::randomBytes(size_t(free - 4) * kFsBlock, 86));
        const uint64_t first = physicalBlock(image, "/running", 0), count = kImageSize / kFsBlock;
        ASSERT_NE(first, 0u);
        ASSERT_EQ(physicalBlock(image, "/running", count - 1), first + count - 1)
            << "the running image must lie in one run of blocks";
        debugfs(image, "write " + filler + " filler\\n");
        const std::string freed = std::to_string(freeBlocks() + count);
        debugfs(image, "freeb " + std::to_string(first) + " " + std::to_string(count) +
                        "\\nset_bg 0 free_blocks_count " + freed +
                        "\\nset_bg 0 checksum calc\\nset_super_value free_blocks_count " + freed + "\\n");
        if (!mountFileSystem(image, at)) GTEST_SKIP() << "needs a free loop device and a private mount namespace";
        const std::string running = at + "/running", sparse = at + "/sparse";
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(kImageSize)), 0);
        ::close(fd);
        std::unique_ptr<LoopDevice> overSparse;
        if (throughALoop) {
            overSparse = std::make_unique<LoopDevice>(LoopDevice::Existing{}, sparse);
            if (!overSparse->available()) GTEST_SKIP() << "needs a free loop device";
        }
        setCmdline(throughALoop ? overSparse->path() : sparse, running);
        const auto before = onMedium(running);
        Updater updater;
        EXPECT_EQ(updater.burnBlock(block.data(), 0).reason, Reason::RunningImage);
        if (!throughALoop) {
            EXPECT_EQ(onMedium(running), before);
        }
    }
}

// Reflinked copies on an XFS share their places, which the file system
// flags as shared: a copy of the running image is the running image. A
// running image behind a loop device whose backing file is out of sight
// cannot be asked where it lies: a fallback with shared places may share
// them with it and is refused, a fallback with places of its own burns, kept
// apart by its inode.
TEST_F(SharedBlocksTest, ReflinkedCopiesOfTheRunningImageAreTheRunningImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    if (run("command -v mkfs.xfs").exitCode != 0) GTEST_SKIP() << "needs mkfs.xfs (xfsprogs)";
    // XFS takes no less than 300 MB; the file stays sparse.
    writeFile(fs, std::vector<uint8_t>());
    ASSERT_EQ(::truncate(fs.c_str(), off_t(300) << 20), 0);
    const auto mkfs = run("mkfs.xfs -q -f -m reflink=1 '" + fs + "'");
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.output;
    if (!mountFileSystem(fs, mnt)) GTEST_SKIP() << "needs a free loop device and a private mount namespace";
    const auto runningImage = makeRunningImage(88);
    const std::string running = mnt + "/running", hidden = mnt + "/hidden";
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    writeFile(running, runningImage);
    writeFile(hidden + "/running", runningImage);
    writeFile(mnt + "/own", testing_support::randomBytes(kImageSize, 89));
    for (const auto& [from, to] : {std::pair{running, mnt + "/copy"}, std::pair{hidden + "/running", mnt + "/hidden-copy"}}) {
        const auto cp = run("cp --reflink=always '" + from + "' '" + to + "'");
        ASSERT_EQ(cp.exitCode, 0) << cp.output;
    }
    LoopDevice overHidden(LoopDevice::Existing{}, hidden + "/running");
    if (!overHidden.available()) GTEST_SKIP() << "needs a free loop device";
    std::string error;
    ASSERT_TRUE(mounts->mount("mount -t tmpfs tmpfs '" + hidden + "'", hidden, error)) << error;

    struct Case {
        std::string what, header, fallback;
        bool burns;
    } cases[] = {
        {"a reflinked copy of the running image", running, mnt + "/copy", false},
        {"header= a loop device over a file out of sight, fallback= a reflinked copy of that file", overHidden.path(),
         mnt + "/hidden-copy", false},
        {"the same loop device, fallback= a file with places of its own", overHidden.path(), mnt + "/own", true},
        {"a file with places of its own", running, mnt + "/own", true},
    };
    auto block = makeImage(90);
    block.resize(kBlockSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setCmdline(c.fallback, c.header);
        Updater updater;
        EXPECT_EQ(updater.burnBlock(block.data(), 0).reason, c.burns ? Reason::Burned : Reason::RunningImage);
        const auto fallback = readFile(c.fallback);
        EXPECT_EQ(std::equal(block.begin(), block.end(), fallback.begin()), c.burns);
    }
}

}  // namespace
