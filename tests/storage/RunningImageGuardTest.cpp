// SPDX-License-Identifier: MIT
// The running image's guard on storage made here: files, names, loop
// devices and the files behind them, file systems and what they lie on.
// Each case is a burn of block 0 and its reason; the texts those reasons
// are logged with are pinned once, at the end.
#include "tests/storage/StorageFixture.h"

#include <fcntl.h>
#include <iostream>
#include <linux/loop.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace storage_testing;
using testing_support::contentOf;
using testing_support::fileExists;
using testing_support::LogCapture;
using testing_support::LoopDevice;
using testing_support::PrivateMounts;
using testing_support::readFile;
using testing_support::run;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::writeFile;

namespace {

// The same file by other names is the same storage.
TEST_F(GuardTest, NeverBurnsTheRunningImage) {
    ASSERT_EQ(::symlink(running.c_str(), dir.file("alias").c_str()), 0);
    ASSERT_EQ(::link(running.c_str(), dir.file("hardlink").c_str()), 0);
    expectGuardCases({
        {"the running image itself", running, running, Reason::RunningImage},
        {"a symbolic link to it", running, dir.file("alias"), Reason::RunningImage},
        {"a hard link to it", running, dir.file("hardlink"), Reason::RunningImage},
    });
}

// Without the running image's identity no block is burned: "header=" is
// missing, too long for its 128-byte buffer, or names nothing that opens;
// nor at the next block.
TEST_F(GuardTest, BurnsNothingWhenTheRunningImageCannotBeIdentified) {
    const std::string longHeader = dir.path() + "/" + std::string(128, 'h');
    writeFile(longHeader, readFile(running));
    const std::vector<uint8_t> block(kBlockSize, 7);
    for (const std::string& header : {std::string(), longHeader, dir.file("missing")}) {
        SCOPED_TRACE("header=" + header);
        setCmdline(partition, header);
        Updater updater;
        for (const uint32_t index : {0u, 1u}) {
            const Updater::BurnResult result = updater.burnBlock(block.data(), index);
            EXPECT_EQ(result.reason, Reason::RunningNotIdentified);
            EXPECT_EQ(result.identity, RunningImageGuard::Identity::NoHeader);
        }
        EXPECT_EQ(readFile(partition), std::vector<uint8_t>(kImageSize, 0));
    }
}

// A "header=" that opens to something without an image's block 0.
TEST_F(GuardTest, AHeaderWithoutAnImagesBlock0IsNoRunningImage) {
    writeFile(dir.file("empty"), std::vector<uint8_t>());
    writeFile(dir.file("zeros"), std::vector<uint8_t>(kBlockSize, 0));
    expectGuardCases({
        {"/dev/null", "/dev/null", partition, Reason::RunningNoImage},
        {"an empty file", dir.file("empty"), partition, Reason::RunningNoImage},
        {"a folder", dir.path(), partition, Reason::RunningNoImage},
        {"a block 0 that is no image's", dir.file("zeros"), partition, Reason::RunningNoImage},
    });
}

// The running image is traced afresh at each install's block 0: a header=
// that now leads elsewhere is followed there.
TEST_F(GuardTest, TracesTheRunningImageAtEachInstallsBlock0) {
    const std::string header = dir.file("header");
    ASSERT_EQ(::symlink(running.c_str(), header.c_str()), 0);
    setCmdline(partition, header);
    auto block = makeImage(22);
    block.resize(kBlockSize);
    Updater updater;
    ASSERT_EQ(updater.burnBlock(block.data(), 0).reason, Reason::Burned);
    // The partition now holds an image's block 0 and becomes the running one.
    ASSERT_EQ(::unlink(header.c_str()), 0);
    ASSERT_EQ(::symlink(partition.c_str(), header.c_str()), 0);
    EXPECT_EQ(updater.burnBlock(block.data(), 0).reason, Reason::RunningImage);
}

// Another node for the same block device is the same partition.
TEST_F(GuardTest, ANodeMadeForTheRunningDeviceIsTheRunningImage) {
    LoopDevice loop(dir.file("loop-backing"), kImageSize);
    if (!loop.available()) GTEST_SKIP() << "needs root and a free loop device";
    holdRunningImage(loop.path());
    const std::string alias = dir.file("loop-alias");
    ASSERT_EQ(::mknod(alias.c_str(), S_IFBLK | 0600, deviceOf(loop.path())), 0);
    expectGuardCases({{"a mknod alias", loop.path(), alias, Reason::RunningImage}});
}

// Loop devices and the files behind them: the same bytes under other
// names are refused, other bytes of the same file are not.
TEST_F(GuardTest, RefusesStorageThatHoldsTheRunningImageUnderAnotherName) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    const std::string shared = dir.file("shared");
    LoopDevice whole(shared, 4 * kBlockSize);
    LoopDevice firstHalf(shared, 4 * kBlockSize, "--sizelimit 131072");
    LoopDevice secondHalf(shared, 4 * kBlockSize, "--offset 131072");
    LoopDevice overlapping(shared, 4 * kBlockSize, "--offset 65536 --sizelimit 131072");
    if (!whole.available() || !firstHalf.available() || !secondHalf.available() || !overlapping.available())
        GTEST_SKIP() << "needs four free loop devices";
    holdRunningImage(shared);
    const auto before = readFile(shared);
    expectGuardCases({
        {"a loop device and its backing file", whole.path(), shared, Reason::RunningImage},
        {"the reverse", shared, whole.path(), Reason::RunningImage},
        {"two loop devices over one file", whole.path(), firstHalf.path(), Reason::RunningImage},
        {"ranges that share a block", firstHalf.path(), overlapping.path(), Reason::RunningImage},
        {"disjoint ranges of one file", firstHalf.path(), secondHalf.path(), Reason::Burned},
    });
    // Only the one allowed burn reached the file: block 2, the second half's first.
    auto expected = before;
    auto block = makeImage(21);
    std::copy(block.begin(), block.begin() + kBlockSize, expected.begin() + 2 * kBlockSize);
    EXPECT_EQ(readFile(shared), expected);
}

// A loop device is followed by its own status, the backing file's device
// and inode: a backing file that is gone is still the file it was, and
// other bytes than the running image's.
TEST_F(GuardTest, FollowsALoopDeviceByItsStatusNotByItsBackingPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    LoopDevice orphan(dir.file("gone"), 4 * kBlockSize);
    if (!orphan.available()) GTEST_SKIP() << "needs a free loop device";
    ASSERT_EQ(::unlink(dir.file("gone").c_str()), 0);
    expectGuardCases({{"a loop device whose backing file is gone", running, orphan.path(), Reason::Burned}});
}

// Storage beneath the running image made in a mount namespace of the
// test's own: each test mounts what it needs there.
class BeneathTest : public GuardTest {
protected:
    // Mounts by commandLine at target, made here as a folder.
    bool mountAt(const std::string& commandLine, const std::string& target) {
        if (!mounts) mounts = std::make_unique<PrivateMounts>();
        if (!mounts->available()) return false;
        if (!fileExists(target)) {
            EXPECT_EQ(::mkdir(target.c_str(), 0700), 0) << target;
        }
        std::string error;
        EXPECT_TRUE(mounts->mount(commandLine, target, error)) << error;
        return true;
    }
    // An ext4 of size bytes on a new loop device, holding a copy of the
    // running image and a file "other" beside it, mounted at mnt.
    bool mountExt4(uint64_t size) {
        const std::string content = dir.file("content");
        EXPECT_EQ(::mkdir(content.c_str(), 0700), 0);
        writeFile(content + "/running", readFile(running));
        writeFile(content + "/other", std::vector<uint8_t>(kBlockSize, 0));
        disk = std::make_unique<LoopDevice>(ext4, size);
        if (!disk->available()) return false;
        const auto mkfs = run("mke2fs -q -t ext4 -d '" + content + "' " + disk->path());
        EXPECT_EQ(mkfs.exitCode, 0) << mkfs.output;
        return mountAt("mount " + disk->path() + " '" + mnt + "'", mnt);
    }

    std::string ext4 = dir.file("ext4.img"), mnt = dir.file("mnt");
    std::unique_ptr<LoopDevice> disk;
    std::unique_ptr<PrivateMounts> mounts;  // unmounts before the loop devices go
};

// A running image in a file of an ext4 on a loop device: the device, its
// backing file and another loop device over that file hold it; another
// file of the file system and a separate loop device do not.
TEST_F(BeneathTest, AFileSystemOnALoopDeviceHoldsItsFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    LoopDevice separate(dir.file("separate"), 4 * kBlockSize);
    if (!separate.available() || !mountExt4(4 << 20)) GTEST_SKIP() << "needs free loop devices and a mount namespace";
    LoopDevice secondOverDisk(LoopDevice::Existing{}, ext4);
    ASSERT_TRUE(secondOverDisk.available());
    const std::string image = mnt + "/running";
    expectGuardCases({
        {"fallback= the ext4's backing file", image, ext4, Reason::RunningImage},
        {"fallback= the loop device", image, disk->path(), Reason::RunningImage},
        {"fallback= a second loop device over the backing file", image, secondOverDisk.path(), Reason::RunningImage},
        {"two files on one file system", image, mnt + "/other", Reason::Burned},
        {"fallback= a loop device over a separate file", image, separate.path(), Reason::Burned},
    });
}

// A bind mount covers a loop device's backing path: the loop device is
// still the file it was opened on, not what the path now leads to.
TEST_F(BeneathTest, ABackingPathThatAMountCoversIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    const std::string shadowed = dir.file("shadowed"), link = dir.file("shadowed-link");
    writeFile(shadowed, readFile(running));
    ASSERT_EQ(::link(shadowed.c_str(), link.c_str()), 0);
    writeFile(dir.file("decoy"), std::vector<uint8_t>(kBlockSize, 0));
    LoopDevice overShadowed(LoopDevice::Existing{}, shadowed);
    if (!overShadowed.available()) GTEST_SKIP() << "needs a free loop device";
    if (!mountAt("mount --bind '" + dir.file("decoy") + "' '" + shadowed + "'", shadowed))
        GTEST_SKIP() << "no private mount namespace";
    expectGuardCases({
        {"fallback= the loop device", link, overShadowed.path(), Reason::RunningImage},
        {"header= the loop device, fallback= its backing file", overShadowed.path(), link, Reason::RunningImage},
    });
}

// Loop devices whose backing files a memory file system mounted over
// their folder hides: each is kept apart by its inode.
TEST_F(BeneathTest, LoopDevicesOverFilesOutOfSightAreKeptApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    const std::string hidden = dir.file("hidden");
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    writeFile(hidden + "/running", readFile(running));
    writeFile(hidden + "/spare", std::vector<uint8_t>(4 * kBlockSize, 0));
    LoopDevice hiddenRunning(LoopDevice::Existing{}, hidden + "/running");
    LoopDevice hiddenSpare(LoopDevice::Existing{}, hidden + "/spare");
    if (!hiddenRunning.available() || !hiddenSpare.available()) GTEST_SKIP() << "needs free loop devices";
    if (!mountAt("mount -t tmpfs tmpfs '" + hidden + "'", hidden)) GTEST_SKIP() << "no private mount namespace";
    expectGuardCases({
        {"header= a loop device whose backing file is out of sight", hiddenRunning.path(), partition,
         Reason::Burned},
        {"fallback= a loop device whose backing file is out of sight", running, hiddenSpare.path(), Reason::Burned},
    });
}

// A memory file system holds its files' bytes itself.
TEST_F(BeneathTest, AMemoryFileSystemHoldsItsFilesApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    const std::string memory = dir.file("memory");
    if (!mountAt("mount -t tmpfs tmpfs '" + memory + "'", memory)) GTEST_SKIP() << "no private mount namespace";
    writeFile(memory + "/running", readFile(running));
    writeFile(memory + "/other", std::vector<uint8_t>(kBlockSize, 0));
    LoopDevice overMemory(memory + "/backing", 4 * kBlockSize);
    if (!overMemory.available()) GTEST_SKIP() << "needs a free loop device";
    expectGuardCases({
        {"a running image on a memory file system", memory + "/running", partition, Reason::Burned},
        {"a fallback on a memory file system", running, memory + "/other", Reason::Burned},
        {"a fallback loop device over a file on a memory file system", running, overMemory.path(), Reason::Burned},
    });
}

// FUSE keeps its files' bytes where its program wants: neither a running
// image seen through it nor a fallback through it, nor a loop device over
// such a file, can be traced. The trace stops at FUSE's file system.
TEST_F(GuardTest, NothingIsTracedThroughFuse) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    if (!fileExists("/dev/fuse") || run("command -v bindfs").exitCode != 0)
        GTEST_SKIP() << "the FUSE cases need /dev/fuse and bindfs";
    TempDir fuseView;  // outlives the mount
    PrivateMounts fuseMount;
    if (!fuseMount.available()) GTEST_SKIP() << "no private mount namespace";
    std::string error;
    if (!fuseMount.mount("bindfs '" + dir.path() + "' '" + fuseView.path() + "'", fuseView.path(), error))
        GTEST_SKIP() << "bindfs cannot mount here: " << error;
    writeFile(dir.file("other"), std::vector<uint8_t>(kBlockSize, 0));
    const std::string seen = fuseView.file("running");
    LoopDevice overFuse(LoopDevice::Existing{}, seen);
    if (!overFuse.available()) GTEST_SKIP() << "needs a free loop device";
    const dev_t fuse = fileSystemOf(seen);
    expectGuardCases({
        {"header= the running image through FUSE", seen, partition, Reason::RunningUnknownFileSystem, fuse},
        {"fallback= the running image through FUSE", running, seen, Reason::FallbackUnknownFileSystem, fuse},
        {"fallback= a loop device over the running image through FUSE", running, overFuse.path(),
         Reason::FallbackUnknownFileSystem, fuse},
        {"header= a loop device over the running image through FUSE", overFuse.path(), dir.file("other"),
         Reason::RunningUnknownFileSystem, fuse},
    });
}

// An unbound loop device of the test's own, added once this test has bound
// all of its others: "losetup --find" hands out any unbound loop device,
// however high its number. The tests that bind loop devices hold one lock
// (see tests/CMakeLists.txt), so none binds it meanwhile.
TEST_F(GuardTest, AnUnboundLoopDeviceHoldsNoImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    struct UnboundLoop {
        int number = -1;
        ~UnboundLoop() {
            const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
            if (control >= 0 && number >= 0) ::ioctl(control, LOOP_CTL_REMOVE, number);
            if (control >= 0) ::close(control);
        }
    } unbound;
    {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        ASSERT_GE(control, 0);
        for (int n = 4000 + ::getpid() % 1000; n < 6000 && unbound.number < 0; n += 7)
            unbound.number = ::ioctl(control, LOOP_CTL_ADD, n);
        ::close(control);
    }
    ASSERT_GE(unbound.number, 0) << "no loop device could be added";
    const std::string node = "/dev/loop" + std::to_string(unbound.number);
    ASSERT_TRUE(waitFor([&] { return fileExists(node); }, std::chrono::seconds(60)));
    expectGuardCases({{"header= an unbound loop device", node, partition, Reason::RunningNoImage}});
}

// A virtual block device (zram here) or one made of others (device-mapper)
// cannot be mapped to what lies beneath it: neither an image on it nor a
// write to it is allowed. The trace stops at the device.
TEST_F(GuardTest, TheGuardRefusesDevicesItCannotMap) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices, zram and device-mapper need root";
    std::vector<GuardCase> cases;
    std::vector<std::string> skipped;

    // A zram device of the test's own, removed when it goes; where none can
    // be added, an existing one that holds nothing (disk size 0) serves as
    // a fallback, which is refused before anything is written to it.
    struct Zram {
        std::string number;
        ~Zram() {
            if (!number.empty()) writeFile("/sys/class/zram-control/hot_remove", number);
        }
    } zram;
    const auto added = contentOf("/sys/class/zram-control/hot_add");
    if (!added.empty()) {
        zram.number = std::string(added.begin(), added.end());
        zram.number.erase(zram.number.find_last_not_of("\n") + 1);
        const std::string node = "/dev/zram" + zram.number;
        writeFile("/sys/block/zram" + zram.number + "/disksize", std::string("1048576"));
        ASSERT_TRUE(waitFor([&] { return fileExists(node); }, std::chrono::seconds(10)));
        holdRunningImage(node);
        cases.push_back({"header= a zram device", node, partition, Reason::RunningUnknownDevice, deviceOf(node)});
        cases.push_back({"fallback= a zram device", running, node, Reason::FallbackUnknownDevice, deviceOf(node)});
    } else if (contentOf("/sys/block/zram0/disksize") == std::vector<uint8_t>{'0', '\n'} && fileExists("/dev/zram0")) {
        cases.push_back({"fallback= an empty zram device", running, "/dev/zram0", Reason::FallbackUnknownDevice,
                         deviceOf("/dev/zram0")});
    } else {
        skipped.push_back("no zram device to add or to use");
    }

    // A device-mapper device over a loop device, removed when it goes.
    LoopDevice under(dir.file("under"), 4 * kBlockSize);
    struct Mapped {
        std::string name;
        ~Mapped() {
            if (!name.empty()) run("dmsetup remove " + name);
        }
    } mapped;
    const auto misc = contentOf("/proc/misc");
    if (std::string(misc.begin(), misc.end()).find("device-mapper") == std::string::npos ||
        run("command -v dmsetup").exitCode != 0 || !under.available()) {
        skipped.push_back("no device-mapper, dmsetup or free loop device");
    } else {
        holdRunningImage(under.path());
        const std::string name = "updater-test-" + std::to_string(::getpid());
        const auto made = run("dmsetup create " + name + " --table '0 512 linear " + under.path() +
                              " 0' && dmsetup mknodes " + name);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        mapped.name = name;
        const std::string node = "/dev/mapper/" + name;
        cases.push_back({"header= a device-mapper device over the fallback", node, under.path(),
                         Reason::RunningUnknownDevice, deviceOf(node)});
        cases.push_back({"fallback= a device-mapper device over the running image", under.path(), node,
                         Reason::FallbackUnknownDevice, deviceOf(node)});
    }
    for (const std::string& reason : skipped) std::cout << "skipped: " << reason << "\n";
    if (cases.empty()) GTEST_SKIP() << "neither zram nor device-mapper";
    expectGuardCases(cases);
}

// The texts each reason is logged with: the journal lines that integrators
// and the end-to-end scripts read. This test alone holds them.
TEST(GuardLog, EachReasonIsLoggedInItsWords) {
    const std::string partition = "/dev/mmcblk0p2";
    const auto result = [](Reason reason, dev_t device = 0, mode_t type = 0) {
        Updater::BurnResult r;
        r.reason = reason, r.offset = 3 * 65536, r.device = device, r.type = type;
        return r;
    };
    const std::pair<Updater::BurnResult, std::string> cases[] = {
        {result(Reason::Burned), "[I] Updater:burn offset:196608, size:65536"},
        {result(Reason::NotDefined), "[E] Updater::reflashBlock64k. Fallback partition not defined!"},
        {result(Reason::OutOfRange), "[E] Out of range!!! partition size = 14876672, write offset = 196608"},
        {result(Reason::RunningNotIdentified),
         "[E] Updater::reflashBlock64k. Running image not identified (header= missing, too long, unreadable or "
         "untraceable): nothing burned!"},
        {result(Reason::RunningNoImage),
         "[E] Updater::reflashBlock64k. Running image not found (header= holds no block 0 of an image): nothing "
         "burned!"},
        {result(Reason::RunningUnknownFileSystem, makedev(0, 52)),
         "[E] Updater::reflashBlock64k. Running image on a file system that cannot be traced (0:52; FUSE, overlay, "
         "network or not in sight): nothing burned!"},
        {result(Reason::RunningUnknownDevice, makedev(253, 1)),
         "[E] Updater::reflashBlock64k. Running image on a device that cannot be traced (253:1; device-mapper, md, "
         "nbd or another virtual device): nothing burned!"},
        {result(Reason::NotStorage, makedev(1, 7), S_IFCHR),
         "[E] Updater::reflashBlock64k. Fallback partition '/dev/mmcblk0p2' is a character device (1:7) that is "
         "not an MTD device, not storage (a regular file, a block device or an MTD character device): nothing "
         "burned!"},
        {result(Reason::RunningImage), "[E] Updater::reflashBlock64k. Fallback partition is the running one!"},
        {result(Reason::FallbackUntraceable),
         "[E] Updater::reflashBlock64k. Storage of the fallback partition not identified: nothing burned!"},
        {result(Reason::FallbackUnknownFileSystem, makedev(0, 48)),
         "[E] Updater::reflashBlock64k. Fallback partition on a file system that cannot be traced (0:48; FUSE, "
         "overlay, network or not in sight): nothing burned!"},
        {result(Reason::FallbackUnknownDevice, makedev(252, 0)),
         "[E] Updater::reflashBlock64k. Fallback partition on a device that cannot be traced (252:0; "
         "device-mapper, md, nbd or another virtual device): nothing burned!"},
        {result(Reason::Failed), "[E] Burn failed!!!"},
    };
    for (const auto& [burn, line] : cases) {
        SCOPED_TRACE(::testing::PrintToString(burn.reason));
        LogCapture log;
        Updater::logBurn(burn, partition.c_str());
        EXPECT_EQ(log.lines(), Lines{line});
    }
}

}  // namespace
