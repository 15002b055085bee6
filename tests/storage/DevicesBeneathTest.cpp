// SPDX-License-Identifier: MIT
// Loop devices over device nodes, followed to the device the node opens,
// with their offsets and size limits, down to the disk; partitions of a
// disk and of loop devices; file systems that lie over the running image's
// bytes. Each burn of block 0 is refused for its reason, or burns.
#include "tests/storage/StorageFixture.h"

#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace storage_testing;
using testing_support::contentOf;
using testing_support::fileExists;
using testing_support::LoopDevice;
using testing_support::PrivateMounts;
using testing_support::readFile;
using testing_support::run;
using testing_support::waitFor;
using testing_support::writeFile;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Shared by the file systems made here: a running image and files beside it.
void fillContent(const std::string& content, const std::string& running) {
    ASSERT_EQ(::mkdir(content.c_str(), 0700), 0);
    writeFile(content + "/running", readFile(running));
    writeFile(content + "/inside", std::vector<uint8_t>(4 * kBlockSize, 0));
    writeFile(content + "/inside-2", std::vector<uint8_t>(4 * kBlockSize, 0));
}

// An ext4 on device holding content, initialised at once: no lazy writes
// change the disk during a case.
void makeExt4(const std::string& device, const std::string& content) {
    const auto mkfs = run("mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -d '" + content + "' " +
                          device);
    ASSERT_EQ(mkfs.exitCode, 0) << device << ": " << mkfs.output;
}

// An 8 MiB disk (a loop device with a partition table): p1 at 1 MiB and p2
// at 2 MiB of 1 MiB each, p3 of 2 MiB at 3 MiB, p4 of 1 MiB at 6 MiB; 5 to
// 6 and 7 to 8 MiB are no partition's. The running image's header lies in
// p1 and in the disk's boot code (the table stays).
class DiskTest : public GuardTest {
protected:
    void SetUp() override {
        GuardTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
        disk = std::make_unique<LoopDevice>(dir.file("disk"), 8 * kMiB, "--partscan");
        if (!disk->available()) GTEST_SKIP() << "needs free loop devices";
        const auto table = run("printf 'start=2048,size=2048\\nstart=4096,size=2048\\nstart=6144,size=4096\\n"
                               "start=12288,size=2048\\n' | sfdisk -q " +
                               disk->path() + " && partx -a " + disk->path() + " 2>/dev/null; partx -u " +
                               disk->path());
        p1 = disk->path() + "p1", p2 = disk->path() + "p2", p3 = disk->path() + "p3", p4 = disk->path() + "p4";
        ASSERT_TRUE(waitFor([&] { return fileExists(p1) && fileExists(p2) && fileExists(p3) && fileExists(p4); },
                            std::chrono::seconds(60)))
            << table.output;
        holdRunningImage(p1);
        holdRunningImage(disk->path());
    }
    // Each goes before what it stands on: the mounts, then the loop devices
    // from the last made, then the disk.
    void TearDown() override {
        mounts.reset();
        while (!loops.empty()) loops.pop_back();
    }
    // A loop device over a new file of size bytes.
    const std::string& loopOf(const std::string& file, uint64_t size) {
        loops.push_back(std::make_unique<LoopDevice>(file, size));
        EXPECT_TRUE(loops.back()->available()) << file;
        return loops.back()->path();
    }
    // A loop device over backing with losetup's options.
    const std::string& loopOver(const std::string& backing, const std::string& options = "") {
        loops.push_back(std::make_unique<LoopDevice>(LoopDevice::Existing{}, backing, options));
        EXPECT_TRUE(loops.back()->available()) << backing << " " << options;
        return loops.back()->path();
    }
    // Mounts device at a new folder without access times (a file system
    // that a case reads stays as it is).
    std::string mount(const std::string& device, const std::string& name) {
        if (!mounts) mounts = std::make_unique<PrivateMounts>();
        const std::string at = dir.file(name);
        EXPECT_EQ(::mkdir(at.c_str(), 0700), 0);
        std::string error;
        EXPECT_TRUE(mounts->available() && mounts->mount("mount -o noatime " + device + " '" + at + "'", at, error))
            << error;
        return at;
    }
    // What the mounts wrote reaches the disk now, not during a case whose
    // running image is the disk: ext4 notes where it is mounted at the
    // first open of a file in it, and one sync goes for each layer of loop
    // devices beneath a file system (a loop writes into the page cache of
    // the device beneath, which an earlier pass of the sync may have passed).
    static void settle(const std::vector<std::string>& mounted) {
        for (const std::string& folder : mounted) (void)contentOf(folder + "/inside");
        for (int layer = 0; layer < 3; ++layer) ::sync();
    }
    // Nothing was written to the file systems on devices but what burned.
    void expectClean(const std::vector<std::string>& devices) {
        mounts.reset();
        for (const std::string& device : devices) {
            const auto fsck = run("e2fsck -fn " + device);
            EXPECT_EQ(fsck.exitCode, 0) << device << ": " << fsck.output;
        }
    }

    std::unique_ptr<LoopDevice> disk;
    std::string p1, p2, p3, p4;
    std::vector<std::unique_ptr<LoopDevice>> loops;
    std::unique_ptr<PrivateMounts> mounts;  // unmounts before the loop devices go
};

// A disk holds its partitions; partitions side by side are apart.
TEST_F(DiskTest, ADiskAndItsPartitionsOverlap) {
    holdRunningImage(p2);
    expectGuardCases({
        {"the running disk holds the partition", disk->path(), p2, Reason::RunningImage},
        {"the fallback disk holds the running partition", p1, disk->path(), Reason::RunningImage},
        {"two partitions side by side", p1, p2, Reason::Burned},
        {"the same, the other way", p2, p1, Reason::Burned},
    });
}

// The running partition by other names: a node made by mknod, udev's link
// by its number, loop devices over it and over the alias.
TEST_F(DiskTest, TheRunningPartitionByOtherNames) {
    const dev_t number = deviceOf(p1);
    const std::string alias = dir.file("p1-alias");
    ASSERT_EQ(::mknod(alias.c_str(), S_IFBLK | 0600, number), 0);
    const std::string byNumber = dir.file(std::to_string(major(number)) + ":" + std::to_string(minor(number)));
    ASSERT_EQ(::symlink(p1.c_str(), byNumber.c_str()), 0);
    expectGuardCases({
        {"fallback= a mknod alias of the running partition", p1, alias, Reason::RunningImage},
        {"fallback= the running partition by its number", p1, byNumber, Reason::RunningImage},
        {"fallback= a loop device over the running partition", p1, loopOver(p1), Reason::RunningImage},
        {"fallback= a loop device over a mknod alias", p1, loopOver(alias), Reason::RunningImage},
    });
}

// Loop devices over the disk, followed with their offsets and size limits.
TEST_F(DiskTest, LoopDevicesOverTheDiskAtTheirOffsets) {
    expectGuardCases({
        {"at the running partition", p1, loopOver(disk->path(), "--offset 1048576 --sizelimit 1048576"),
         Reason::RunningImage},
        {"from 64 KiB", p1, loopOver(disk->path(), "--offset 65536"), Reason::RunningImage},
        {"where no partition is", p1, loopOver(disk->path(), "--offset 7340032"), Reason::Burned},
        {"over a separate partition", p1, loopOver(p4), Reason::Burned},
    });
}

// Partitions of loop devices over the disk: read from the table (added by
// partx where the kernel reads no table itself), and added with BLKPG to a
// loop device whose start is p1's.
TEST_F(DiskTest, PartitionsOfLoopDevicesOverTheDisk) {
    const std::string scanned = loopOver(disk->path(), "--partscan");
    const std::string unscanned = loopOver(disk->path(), "--offset 1048576 --partscan");
    const std::string scannedP1 = scanned + "p1", addedP1 = unscanned + "p1";
    const auto added = run("{ partx -a " + scanned + " 2>/dev/null; partx -u " + scanned + "; } && addpart " +
                           unscanned + " 1 128 1024");
    ASSERT_EQ(added.exitCode, 0) << added.output;
    ASSERT_TRUE(waitFor([&] { return fileExists(scannedP1) && fileExists(addedP1); }, std::chrono::seconds(60)));
    expectGuardCases({
        {"fallback= partition 1 of a scanned loop device over the disk", p1, scannedP1, Reason::RunningImage},
        {"fallback= a partition added with BLKPG over the running one", p1, addedP1, Reason::RunningImage},
        {"header= partition 1 of a scanned loop device, fallback= the disk's p1", scannedP1, p1,
         Reason::RunningImage},
    });
}

// A file system over the running image's bytes holds no fallback: neither
// a file in it nor a loop device over such a file. The same on a separate
// partition burns. The file systems stay clean.
TEST_F(DiskTest, AFileSystemOverTheRunningImagesBytesHoldsNoFallback) {
    const std::string content = dir.file("content");
    fillContent(content, running);
    const std::string diskPart = loopOver(disk->path(), "--offset 5242880 --sizelimit 1048576");
    for (const std::string& device : {p3, diskPart}) makeExt4(device, content);
    const std::string onP3 = mount(p3, "p3mnt"), onPart = mount(diskPart, "partmnt");
    LoopDevice overInside(LoopDevice::Existing{}, onP3 + "/inside-2");
    ASSERT_TRUE(overInside.available());
    settle({onP3, onPart});
    expectGuardCases({
        {"header= the whole disk, fallback= a file in an ext4 on its partition", disk->path(), onP3 + "/inside",
         Reason::RunningImage},
        {"the same, fallback= a loop device over that file", disk->path(), overInside.path(), Reason::RunningImage},
        {"header= the whole disk, fallback= a file in an ext4 on a loop over part of it", disk->path(),
         onPart + "/inside", Reason::RunningImage},
        {"a file in an ext4 on a separate partition", p1, onP3 + "/inside", Reason::Burned},
        {"a loop device over a file in an ext4 on a separate partition", p1, overInside.path(), Reason::Burned},
    });
    expectClean({p3, diskPart});
}

class LoopOverLoopTest : public DiskTest {
protected:
    // Without the disk: loop devices over files and over each other.
    void SetUp() override {
        GuardTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    }
};

// A loop device over the running loop device, with or without an offset,
// is the running image, either way round; loops over separate files are not.
TEST_F(LoopOverLoopTest, ALoopOverTheRunningLoopIsTheRunningImage) {
    writeFile(dir.file("loop-running"), readFile(running));
    const std::string runningLoop = loopOver(dir.file("loop-running"));
    const std::string separate = loopOf(dir.file("separate"), 4 * kBlockSize);
    const std::string over = loopOver(runningLoop);
    expectGuardCases({
        {"fallback= a loop device over the running loop device", runningLoop, over, Reason::RunningImage},
        {"the same from 64 KiB", runningLoop, loopOver(runningLoop, "--offset 65536"), Reason::RunningImage},
        {"header= a loop over the running loop, fallback= the running loop", over, runningLoop,
         Reason::RunningImage},
        {"two loop devices over separate files", runningLoop, separate, Reason::Burned},
    });
}

// An ext4 on a loop device over a loop device L holds the running image:
// L and L's backing file are the running image's storage.
TEST_F(LoopOverLoopTest, AFileSystemOnALoopOverALoopLiesOnBoth) {
    const std::string content = dir.file("content");
    fillContent(content, running);
    const std::string under = loopOf(dir.file("ext4.img"), 4 * kMiB);
    const std::string overUnder = loopOver(under);
    makeExt4(overUnder, content);
    const std::string mnt = mount(overUnder, "mnt");
    settle({mnt});
    expectGuardCases({
        {"fallback= L", mnt + "/running", under, Reason::RunningImage},
        {"fallback= L's backing file", mnt + "/running", dir.file("ext4.img"), Reason::RunningImage},
    });
    expectClean({overUnder});
}

}  // namespace
