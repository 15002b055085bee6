// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"
#include "tests/support/Testing.h"
#include "tools/ImageBuilder.h"
#include "update/BootParams.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::LogCapture;
using testing_support::LoopDevice;
using testing_support::readFile;
using testing_support::ScopedValue;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {
// Fault injection for the burner's fsync: the next failFsync calls fail with
// fsyncErrno. Defined in the test program, this fsync takes the place of
// libc's for the code linked into it; the daemon is not touched.
std::atomic<int> failFsync{0};
std::atomic<int> fsyncErrno{EIO};
}  // namespace

extern "C" int fsync(int fd) {
    if (failFsync.load() > 0) {
        --failFsync;
        errno = fsyncErrno.load();
        return -1;
    }
    using Fsync = int (*)(int);
    static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

using Lines = std::vector<std::string>;

constexpr uint32_t kRunningSequence = 5;

std::vector<uint8_t> makeImage(uint64_t seed, uint32_t deliveredSequence = 0x11111111) {
    ImageRecipe recipe;
    recipe.seed = seed;
    recipe.versionMajor = 1, recipe.versionMinor = 6, recipe.versionPatch = 0;
    recipe.fields = {{"bootSequence", deliveredSequence}};
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(buildImage(recipe, image, error)) << error;
    return image;
}

std::string burnLine(uint32_t offset) {
    return "[I] Updater:burn offset:" + std::to_string(offset) + ", size:65536";
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        failFsync = 0;
        fsyncErrno = EIO;
        writeFile(partition, std::vector<uint8_t>(kImageSize, 0));
        writeRunning(kRunningSequence);
    }
    void TearDown() override { failFsync = 0; }

    // The running image: version 2.00.7 in every test of this program, since
    // the running version is cached once per process.
    void writeRunning(uint32_t sequence) {
        RunningBlock0Recipe block;
        block.bootSequence = sequence;
        writeFile(running, runningBlock0(block));
    }
    void setCmdline(const std::string& fallback, const std::string& header) {
        std::string line = "console=ttyS0";
        if (!fallback.empty()) line += " fallback=" + fallback;
        if (!header.empty()) line += " header=" + header;
        writeFile(cmdline, line + "\n");
    }
    void useFiles() { setCmdline(partition, running); }

    // Each case burns block 0 with its command line: it is burned, or
    // refused as the running image.
    struct BurnCase {
        std::string header, fallback;
        bool burned;
    };
    void expectBurnOutcomes(const std::vector<BurnCase>& cases, const std::vector<uint8_t>& block) {
        for (const BurnCase& c : cases) {
            SCOPED_TRACE("header=" + c.header + " fallback=" + c.fallback);
            setCmdline(c.fallback, c.header);
            Updater updater;
            LogCapture log;
            EXPECT_EQ(updater.reflashBlock64k(block.data(), 0), c.burned);
            EXPECT_EQ(log.lines(), c.burned ? Lines{burnLine(0)}
                                            : Lines{"[E] Updater::reflashBlock64k. Fallback partition is the running one!"});
        }
    }

    // Burns the whole image block by block, as the handler's writer does.
    void burnImage(Updater& updater, const std::vector<uint8_t>& image) {
        for (uint32_t i = 0; i < kBlockCount; ++i) ASSERT_TRUE(updater.reflashBlock64k(&image[i * kBlockSize], i));
    }

    TempDir dir;
    std::string cmdline = dir.file("cmdline");
    std::string partition = dir.file("fallback");
    std::string running = dir.file("running");
    ScopedValue<const char*> cmdlineAt{cmdlinePath, cmdline.c_str()};
};

TEST_F(UpdaterTest, ConstructionLogsTheSelectedFallback) {
    useFiles();
    {
        LogCapture log;
        Updater updater;
        EXPECT_EQ(log.lines(), Lines{"[I] Updater::Updater. Selected fallback: '" + partition + "'"});
    }
    setCmdline("", running);
    LogCapture log;
    Updater updater;
    EXPECT_EQ(log.lines(), Lines{"[E] Can't find burn partition in cmdline!"});
}

TEST_F(UpdaterTest, BurnsOnlyItsOwnBlockOfARegularFile) {
    useFiles();
    Updater updater;
    const auto block = testing_support::randomBytes(kBlockSize, 9);
    LogCapture log;
    ASSERT_TRUE(updater.reflashBlock64k(block.data(), 226));
    EXPECT_EQ(log.lines(), Lines{burnLine(0xE20000)});

    const auto content = readFile(partition);
    ASSERT_EQ(content.size(), kImageSize);  // neither truncated nor extended
    EXPECT_TRUE(std::equal(block.begin(), block.end(), content.begin() + 0xE20000));
    EXPECT_TRUE(std::all_of(content.begin(), content.begin() + 0xE20000, [](uint8_t b) { return b == 0; }));
}

TEST_F(UpdaterTest, RefusesBlocksOutsideThePartitionWithoutOpeningIt) {
    useFiles();
    Updater updater;
    ::unlink(partition.c_str());
    const std::vector<uint8_t> block(kBlockSize, 1);
    LogCapture log;
    EXPECT_FALSE(updater.reflashBlock64k(block.data(), 227));
    EXPECT_FALSE(updater.reflashBlock64k(block.data(), 0x10000));  // offset past 32 bits
    EXPECT_EQ(log.lines(), (Lines{"[E] Out of range!!! partition size = 14876672, write offset = 14876672",
                                  "[E] Out of range!!! partition size = 14876672, write offset = 4294967296"}));
    EXPECT_FALSE(testing_support::fileExists(partition));
}

TEST_F(UpdaterTest, PartitionPathsShorterThanThreeCharactersAreUndefined) {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    setCmdline("ab", running);
    writeFile(dir.file("ab"), std::vector<uint8_t>(kImageSize, 0));
    {
        Updater updater;
        const std::vector<uint8_t> block(kBlockSize, 1);
        LogCapture log;
        EXPECT_FALSE(updater.reflashBlock64k(block.data(), 0));
        EXPECT_FALSE(updater.verifyPartition());
        EXPECT_EQ(log.lines(), (Lines{"[E] Updater::reflashBlock64k. Fallback partition not defined!",
                                      "[E] Updater::verifyPartition. Fallback partition not defined!"}));
        EXPECT_EQ(readFile(dir.file("ab"))[0], 0);
    }
    setCmdline("abc", running);
    writeFile(dir.file("abc"), std::vector<uint8_t>(kImageSize, 0));
    Updater updater;
    const std::vector<uint8_t> block(kBlockSize, 1);
    EXPECT_TRUE(updater.reflashBlock64k(block.data(), 0));
    EXPECT_EQ(readFile(dir.file("abc"))[0], 1);
}

TEST_F(UpdaterTest, RetriesOnceAndReportsEachAttempt) {
    useFiles();
    Updater updater;
    const std::vector<uint8_t> block(kBlockSize, 3);
    {
        failFsync = 1;
        LogCapture log;
        EXPECT_TRUE(updater.reflashBlock64k(block.data(), 1));
        EXPECT_EQ(log.lines(), (Lines{"[E] Error on burn, retry...", burnLine(65536)}));
    }
    failFsync = 2;
    LogCapture log;
    EXPECT_FALSE(updater.reflashBlock64k(block.data(), 1));
    EXPECT_EQ(log.lines(), (Lines{"[E] Error on burn, retry...", "[E] Burn failed!!!"}));
}

// A block counts as burned only once it reached the device: a failing write,
// flush or fsync fails the attempt, except fsync on devices without one.
TEST_F(UpdaterTest, DataThatDidNotReachTheDeviceIsNotBurned) {
    const std::vector<uint8_t> block(kBlockSize, 4);
    const Lines failed{"[E] Error on burn, retry...", "[E] Burn failed!!!"};
    struct Case {
        std::string fallback;
        int fsyncFailures, fsyncError;
        bool burned;
    } cases[] = {
        {"/dev/full", 0, 0, false},        // every write fails with ENOSPC
        {"/dev/null", 0, 0, true},         // no fsync operation (EINVAL) and none needed
        {partition, 1, EINVAL, true},      // EINVAL and ENOTSUP mean "nothing to sync"
        {partition, 1, ENOTSUP, true},
        {partition, 2, EIO, false},
        {dir.file("missing"), 0, 0, false},  // a missing device node is not created
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fallback + " fsync errno " + std::to_string(c.fsyncError));
        setCmdline(c.fallback, running);
        Updater updater;
        failFsync = c.fsyncFailures;
        fsyncErrno = c.fsyncError;
        LogCapture log;
        EXPECT_EQ(updater.reflashBlock64k(block.data(), 2), c.burned);
        EXPECT_EQ(log.lines(), c.burned ? Lines{burnLine(2 * 65536)} : failed);
    }
    EXPECT_FALSE(testing_support::fileExists(dir.file("missing")));
}

TEST_F(UpdaterTest, NeverBurnsTheRunningImage) {
    ASSERT_EQ(::symlink(running.c_str(), dir.file("alias").c_str()), 0);
    ASSERT_EQ(::link(running.c_str(), dir.file("hardlink").c_str()), 0);
    const auto before = readFile(running);
    const std::vector<uint8_t> block(kBlockSize, 6);
    for (const std::string& fallback : {running, dir.file("alias"), dir.file("hardlink")}) {
        setCmdline(fallback, running);
        Updater updater;
        LogCapture log;
        EXPECT_FALSE(updater.reflashBlock64k(block.data(), 0)) << fallback;
        EXPECT_EQ(log.lines(), Lines{"[E] Updater::reflashBlock64k. Fallback partition is the running one!"});
    }
    EXPECT_EQ(readFile(running), before);
}

TEST_F(UpdaterTest, FinalizeRaisesTheBootSequenceAndNothingElse) {
    useFiles();
    const auto image = makeImage(11);
    for (uint32_t runningSequence : {kRunningSequence, 0xFFFFFFFFu}) {
        writeRunning(runningSequence);
        Updater updater;
        burnImage(updater, image);
        LogCapture log;
        ASSERT_TRUE(updater.finalize());
        EXPECT_EQ(log.lines(), Lines{burnLine(0)});
        auto expected = image;
        writeLe32(expected.data() + 40, runningSequence + 1);
        EXPECT_EQ(readFile(partition), expected) << runningSequence;
    }
}

TEST_F(UpdaterTest, FinalizeFailsWithoutTheRunningHeader) {
    useFiles();
    Updater updater;
    {
        setCmdline(partition, "");
        LogCapture log;
        EXPECT_FALSE(updater.finalize());
        EXPECT_EQ(log.lines(), Lines{"[E] Can't find current header in cmdline!"});
    }
    useFiles();
    writeFile(running, std::vector<uint8_t>(kBlockSize - 1, 0));
    LogCapture log;
    EXPECT_FALSE(updater.finalize());
    EXPECT_TRUE(log.lines().empty());
}

// An image whose boot sequence number was not raised would not boot, so a
// fallback that cannot be read or rewritten must fail the finalisation.
TEST_F(UpdaterTest, FinalizeFailsWhenBlock0CannotBeReadOrRewritten) {
    const std::vector<uint8_t> shortPartition(kBlockSize - 1, 0);
    writeFile(dir.file("short"), shortPartition);
    for (const std::string& fallback : {dir.file("missing"), dir.file("short"), std::string("/dev/full")}) {
        setCmdline(fallback, running);
        Updater updater;
        EXPECT_FALSE(updater.finalize()) << fallback;
    }
}

// The path is looked up once at construction (256 bytes), and finalize uses
// that same path, so a long one works too.
TEST_F(UpdaterTest, FinalizeWritesToTheConstructionPathEvenWhenLong) {
    const std::string longDir = dir.file(std::string(150, 'd'));
    ASSERT_EQ(::mkdir(longDir.c_str(), 0700), 0);
    const std::string longPartition = longDir + "/fallback";
    ASSERT_GT(longPartition.size(), 128u);
    writeFile(longPartition, std::vector<uint8_t>(kImageSize, 0));
    setCmdline(longPartition, running);
    const auto image = makeImage(12);
    Updater updater;
    burnImage(updater, image);
    ASSERT_TRUE(updater.finalize());
    EXPECT_EQ(readLe32(readFile(longPartition).data() + 40), kRunningSequence + 1);
    EXPECT_TRUE(updater.verifyPartition());
}

TEST_F(UpdaterTest, VerifyAcceptsTheImageAndLogsBothVersions) {
    useFiles();
    const auto image = makeImage(13);
    Updater updater;
    burnImage(updater, image);
    ASSERT_TRUE(updater.finalize());
    LogCapture log;
    EXPECT_TRUE(updater.verifyPartition());
    EXPECT_EQ(log.lines(),
              (Lines{"[I] Update is ok!", "[I] Updater:current SW version: 2.00.7 --> new SW version: 1.06.0"}));
}

TEST_F(UpdaterTest, VerifyRejectsAnyChangeSilently) {
    useFiles();
    const auto image = makeImage(14);
    Updater updater;
    burnImage(updater, image);
    for (uint32_t offset : {0u, 31u, 48u, 65536u, kImageSize - 1}) {
        auto block = std::vector<uint8_t>(image.begin() + (offset / kBlockSize) * kBlockSize,
                                          image.begin() + (offset / kBlockSize + 1) * kBlockSize);
        block[offset % kBlockSize] ^= 0x80;
        ASSERT_TRUE(updater.reflashBlock64k(block.data(), offset / kBlockSize));
        LogCapture log;
        EXPECT_FALSE(updater.verifyPartition()) << offset;
        EXPECT_TRUE(log.lines().empty());
        ASSERT_TRUE(updater.reflashBlock64k(&image[(offset / kBlockSize) * kBlockSize], offset / kBlockSize));
    }
    EXPECT_TRUE(updater.verifyPartition());

    writeFile(partition, std::vector<uint8_t>(4095, 0));
    LogCapture log;
    EXPECT_FALSE(updater.verifyPartition());
    ::unlink(partition.c_str());
    EXPECT_FALSE(updater.verifyPartition());
    EXPECT_TRUE(log.lines().empty());
}

// The real thing: a block device as the fallback partition.
TEST_F(UpdaterTest, InstallsIntoALoopBlockDevice) {
    LoopDevice loop(dir.file("loop-backing"), kImageSize);
    if (!loop.available()) GTEST_SKIP() << "needs root and a free loop device";
    setCmdline(loop.path(), running);
    const auto image = makeImage(15);
    Updater updater;
    burnImage(updater, image);
    ASSERT_TRUE(updater.finalize());
    EXPECT_TRUE(updater.verifyPartition());
    auto expected = image;
    writeLe32(expected.data() + 40, kRunningSequence + 1);
    EXPECT_EQ(readFile(loop.path()), expected);

    // Another node for the same device is the same partition.
    struct stat st;
    ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
    const std::string alias = dir.file("loop-alias");
    ASSERT_EQ(::mknod(alias.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    setCmdline(alias, loop.path());
    Updater refused;
    LogCapture log;
    EXPECT_FALSE(refused.reflashBlock64k(image.data(), 0));
    EXPECT_EQ(log.lines(), Lines{"[E] Updater::reflashBlock64k. Fallback partition is the running one!"});
}


// Without the running image's identity no block is burned: "header=" is
// missing, too long for its 128-byte buffer, or names nothing that opens.
TEST_F(UpdaterTest, BurnsNothingWhenTheRunningImageCannotBeIdentified) {
    const Lines refused{"[E] Updater::reflashBlock64k. Running image not identified (header= missing, too long, "
                        "unreadable or untraceable): nothing burned!"};
    const std::string longHeader = dir.path() + "/" + std::string(128, 'h');
    writeFile(longHeader, readFile(running));
    const std::vector<uint8_t> block(kBlockSize, 7);
    for (const std::string& header : {std::string(), longHeader, dir.file("missing")}) {
        SCOPED_TRACE("header=" + header);
        setCmdline(partition, header);
        Updater updater;
        LogCapture log;
        EXPECT_FALSE(updater.reflashBlock64k(block.data(), 0));
        EXPECT_FALSE(updater.reflashBlock64k(block.data(), 1));
        EXPECT_EQ(log.lines(), (Lines{refused[0], refused[0]}));
        EXPECT_EQ(readFile(partition), std::vector<uint8_t>(kImageSize, 0));
    }
}

// Loop devices and the files behind them: the same bytes under other
// names are refused, other bytes of the same file are not.
TEST_F(UpdaterTest, RefusesStorageThatHoldsTheRunningImageUnderAnotherName) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    const std::string shared = dir.file("shared");
    LoopDevice whole(shared, 4 * kBlockSize);
    LoopDevice firstHalf(shared, 4 * kBlockSize, "--sizelimit 131072");
    LoopDevice secondHalf(shared, 4 * kBlockSize, "--offset 131072");
    LoopDevice overlapping(shared, 4 * kBlockSize, "--offset 65536 --sizelimit 131072");
    if (!whole.available() || !firstHalf.available() || !secondHalf.available() || !overlapping.available())
        GTEST_SKIP() << "needs four free loop devices";
    const std::vector<uint8_t> block(kBlockSize, 8);
    expectBurnOutcomes(
        {
            {whole.path(), shared, false},                  // a loop device and its backing file
            {shared, whole.path(), false},                  // the reverse
            {whole.path(), firstHalf.path(), false},        // two loop devices over one file
            {firstHalf.path(), overlapping.path(), false},  // ranges that share a block
            {firstHalf.path(), secondHalf.path(), true},    // disjoint ranges of one file
        },
        block);
    // Only the one allowed burn reached the file: block 2, the second half's first.
    const auto content = readFile(shared);
    ASSERT_EQ(content.size(), 4 * kBlockSize);
    EXPECT_EQ(std::count(content.begin(), content.end(), 8), long(kBlockSize));
    EXPECT_EQ(content[2 * kBlockSize], 8);
}

// A loop device whose backing file is gone (or out of sight) cannot be
// told apart from the running image: it is not written.
TEST_F(UpdaterTest, BurnsNothingWhereTheFallbackCannotBeTraced) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    LoopDevice orphan(dir.file("gone"), 4 * kBlockSize);
    if (!orphan.available()) GTEST_SKIP() << "needs a free loop device";
    ASSERT_EQ(::unlink(dir.file("gone").c_str()), 0);
    setCmdline(orphan.path(), running);
    Updater updater;
    const std::vector<uint8_t> block(kBlockSize, 10);
    LogCapture log;
    EXPECT_FALSE(updater.reflashBlock64k(block.data(), 0));
    EXPECT_EQ(log.lines(), Lines{"[E] Updater::reflashBlock64k. Storage of the fallback partition not identified: "
                                 "nothing burned!"});
}

// A disk and its partitions (here a loop device with a partition table).
TEST_F(UpdaterTest, RefusesADiskAndAPartitionThatOverlap) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    LoopDevice disk(dir.file("disk"), 64 * kBlockSize, "--partscan");
    if (!disk.available()) GTEST_SKIP() << "needs a free loop device";
    // Two partitions of 1 MiB, from sector 2048 and 4096.
    const auto table = testing_support::run("printf 'start=2048,size=2048\\nstart=4096,size=2048\\n' | sfdisk -q " +
                                            disk.path() + " && partx -a " + disk.path());
    ASSERT_EQ(table.exitCode, 0) << table.output;
    const std::string p1 = disk.path() + "p1", p2 = disk.path() + "p2";
    ASSERT_TRUE(testing_support::waitFor([&] { return testing_support::fileExists(p1) && testing_support::fileExists(p2); },
                                         std::chrono::seconds(60)));
    const std::vector<uint8_t> block(kBlockSize, 9);
    expectBurnOutcomes(
        {
            {disk.path(), p2, false},  // the running disk holds the partition
            {p1, disk.path(), false},  // the fallback disk holds the running partition
            {p1, p2, true},            // two partitions side by side
            {p2, p1, true},
        },
        block);
}

// An MTD partition is one storage through its character and its block node.
TEST(StorageTest, MtdCharacterAndBlockNodesAreTheSamePartition) {
    auto node = [](mode_t type, unsigned maj, unsigned min) {
        struct stat st {};
        st.st_mode = type | 0600;
        st.st_rdev = makedev(maj, min);
        Storage storage;
        EXPECT_TRUE(storage.describe(st));
        return storage;
    };
    const Storage mtd3 = node(S_IFCHR, 90, 6), mtd3ro = node(S_IFCHR, 90, 7), mtdblock3 = node(S_IFBLK, 31, 3);
    const Storage mtd2 = node(S_IFCHR, 90, 4), mtdblock2 = node(S_IFBLK, 31, 2), tty = node(S_IFCHR, 4, 6);
    EXPECT_TRUE(mtd3.overlaps(mtdblock3));
    EXPECT_TRUE(mtdblock3.overlaps(mtd3ro));
    EXPECT_FALSE(mtd3.overlaps(mtdblock2));
    EXPECT_FALSE(mtd2.overlaps(mtdblock3));
    EXPECT_TRUE(mtd2.overlaps(mtdblock2));
    EXPECT_FALSE(tty.overlaps(mtd3));  // minor 6 of another character device
}

// A write-back error that only the kernel sees: the loop device accepts the
// write into its page cache, and the sync after it fails because the file
// behind the device cannot grow (a full tmpfs, in a mount namespace of a
// child process). The burn must fail on both attempts, although every call
// on the stream succeeded.
TEST_F(UpdaterTest, AWriteBackErrorOfALoopBlockDeviceFailsTheBurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    const std::string small = dir.file("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    enum Outcome { kFailedAsItShould = 0, kBurned = 1, kOtherLines = 2, kNoSetUp = 77 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int outcome = kNoSetUp;
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") == 0) {
            {
                LoopDevice loop(small + "/backing", kImageSize);
                if (loop.available()) {
                    {
                        std::ofstream fill(small + "/fill", std::ios::binary);
                        const std::vector<char> zeros(4096, 0);
                        for (int i = 0; i < 128 && fill; ++i) fill.write(zeros.data(), std::streamsize(zeros.size()));
                    }
                    setCmdline(loop.path(), running);
                    Updater updater;
                    const std::vector<uint8_t> block(kBlockSize, 8);
                    LogCapture log;
                    const bool burned = updater.reflashBlock64k(block.data(), 3);
                    outcome = burned ? kBurned
                              : log.lines() == Lines{"[E] Error on burn, retry...", "[E] Burn failed!!!"}
                                  ? kFailedAsItShould
                                  : kOtherLines;
                }
            }
            ::umount(small.c_str());
        }
        ::_exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoSetUp) GTEST_SKIP() << "no mount namespace, tmpfs or free loop device";
    EXPECT_EQ(WEXITSTATUS(status), kFailedAsItShould) << "1: burned, 2: other log lines";
}

}  // namespace
