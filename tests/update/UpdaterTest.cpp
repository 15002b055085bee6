// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"
#include "hostlib/ImageBuilder.h"
#include "tests/support/PartitionFiles.h"
#include "tests/support/Testing.h"
#include "update/BootParams.h"
#include "update/BootSelection.h"
#include "update/Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::contentOf;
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

    // Makes path (a file or a device) begin with a running image's header,
    // keeping the rest of its first block.
    static void holdRunningImage(const std::string& path) { testing_support::holdHeader(path, runningBlock0()); }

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

// The line before each fixed one gives the system's reason.
std::string attemptLine(int attempt, uint32_t offset, const std::string& partition, const std::string& reason) {
    return "[E] Updater::reflashBlock64k. Attempt " + std::to_string(attempt) + " of 2 at offset " +
           std::to_string(offset) + " of '" + partition + "': " + reason;
}

TEST_F(UpdaterTest, RetriesOnceAndReportsEachAttemptWithItsReason) {
    useFiles();
    Updater updater;
    const std::vector<uint8_t> block(kBlockSize, 3);
    const std::string eio = std::string("fsync: ") + std::strerror(EIO);
    {
        failFsync = 1;
        LogCapture log;
        EXPECT_TRUE(updater.reflashBlock64k(block.data(), 1));
        EXPECT_EQ(log.lines(),
                  (Lines{attemptLine(1, 65536, partition, eio), "[E] Error on burn, retry...", burnLine(65536)}));
    }
    failFsync = 2;
    LogCapture log;
    EXPECT_FALSE(updater.reflashBlock64k(block.data(), 1));
    EXPECT_EQ(log.lines(), (Lines{attemptLine(1, 65536, partition, eio), "[E] Error on burn, retry...",
                                  attemptLine(2, 65536, partition, eio), "[E] Burn failed!!!"}));
}

// A block counts as burned only once it reached the device: a failing write,
// flush or fsync fails the attempt, except fsync on devices without one.
// Every failed attempt says why.
TEST_F(UpdaterTest, DataThatDidNotReachTheDeviceIsNotBurned) {
    const std::vector<uint8_t> block(kBlockSize, 4);
    const auto failed = [](const std::string& path, const std::string& reason) {
        return Lines{attemptLine(1, 2 * 65536, path, reason), "[E] Error on burn, retry...",
                     attemptLine(2, 2 * 65536, path, reason), "[E] Burn failed!!!"};
    };
    struct Case {
        std::string fallback;
        int fsyncFailures, fsyncError;
        Lines log;  // empty: burned
    } cases[] = {
        {partition, 1, EINVAL, {}},  // EINVAL and ENOTSUP mean "nothing to sync"
        {partition, 1, ENOTSUP, {}},
        {partition, 2, EIO, failed(partition, std::string("fsync: ") + std::strerror(EIO))},
        // A missing device node is not created.
        {dir.file("missing"), 0, 0, failed(dir.file("missing"), std::string("stat: ") + std::strerror(ENOENT))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fallback + " fsync errno " + std::to_string(c.fsyncError));
        setCmdline(c.fallback, running);
        Updater updater;
        failFsync = c.fsyncFailures;
        fsyncErrno = c.fsyncError;
        LogCapture log;
        EXPECT_EQ(updater.reflashBlock64k(block.data(), 2), c.log.empty());
        EXPECT_EQ(log.lines(), c.log.empty() ? Lines{burnLine(2 * 65536)} : c.log);
    }
    EXPECT_FALSE(testing_support::fileExists(dir.file("missing")));
}

// One operation of a burner made in a child process, which a 60 s alarm
// ends: an operation that hangs (an open that blocks) fails its test
// instead of stalling it. Returns kDone or kRefused as the operation
// answered, or what else ended the child.
enum ChildOutcome { kRefused = 0, kDone = 1, kNoChild = -1 };
template <typename Operation>
int inAChild(Operation operation) {
    const pid_t child = ::fork();
    if (child < 0) return kNoChild;
    if (child == 0) {
        ::alarm(60);
        Updater updater;
        ::_exit(operation(updater) ? kDone : kRefused);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return kNoChild;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What is not partition storage is never opened by a burn, so nothing can
// hold the writer: a FIFO without a reader would block the open, a socket
// cannot be opened at all, and a character device other than an MTD
// device (/dev/full, /dev/null, a terminal) is no partition. One line
// says what it is; nothing is retried. Each case runs in a child that a
// 60 s alarm ends, so that a hang fails the test instead of stalling it.
TEST_F(UpdaterTest, ABurnNeverOpensWhatIsNotStorage) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir.file("socket");
    const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto refused = [](const std::string& path, const std::string& kind) {
        return "[E] Updater::reflashBlock64k. Fallback partition '" + path + "' is " + kind +
               ", not storage (a regular file, a block device or an MTD character device): nothing burned!";
    };
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "a FIFO"},
        {socketPath, "a socket"},
        {dir.path(), "a folder"},
        {"/dev/full", "a character device (1:7) that is not an MTD device"},
        {"/dev/null", "a character device (1:3) that is not an MTD device"},
    };
    const std::vector<uint8_t> block(kBlockSize, 4);
    for (const auto& [fallback, kind] : cases) {
        SCOPED_TRACE(fallback);
        setCmdline(fallback, running);
        LogCapture log;
        EXPECT_EQ(inAChild([&](Updater& updater) { return updater.reflashBlock64k(block.data(), 2); }), kRefused);
        EXPECT_EQ(log.lines(),
                  (Lines{"[I] Updater::Updater. Selected fallback: '" + fallback + "'", refused(fallback, kind)}));
    }
}

// The handler asks before every block whether the fallback can take an
// image at all: a partition of another size (a layout cut otherwise than
// the image, an empty file) or what is no storage is refused before
// anything is written, and keeps its bytes. A file's length and a block
// device's size count; the image's own size passes, silently.
TEST_F(UpdaterTest, AFallbackThatCannotTakeAnImageKeepsItsBytes) {
    const auto sizeLine = [](const std::string& path, uint64_t size) {
        return "[E] Updater::fallbackFits. Fallback partition '" + path + "' is " + std::to_string(size) +
               " bytes, not an image's 14876672: nothing burned!";
    };
    constexpr uint64_t k16MiB = 16u << 20;
    struct Case {
        std::string path;
        uint64_t size;  // of a new file or loop device filled with a pattern; 0: as it is
        std::string line;  // empty: it fits
    };
    std::vector<Case> cases{
        {dir.file("16MiB"), k16MiB, sizeLine(dir.file("16MiB"), k16MiB)},
        {dir.file("short"), kImageSize - 1, sizeLine(dir.file("short"), kImageSize - 1)},
        {dir.file("image-size"), kImageSize, ""},
    };
    writeFile(dir.file("empty"), std::vector<uint8_t>{});
    cases.push_back({dir.file("empty"), 0, sizeLine(dir.file("empty"), 0)});
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, 0,
                     "[E] Updater::fallbackFits. Fallback partition '" + fifo +
                         "' is a FIFO, not storage (a regular file, a block device or an MTD character device): "
                         "nothing burned!"});
    // A missing node is the burn's to report, with its reason.
    cases.push_back({dir.file("missing"), 0, ""});
    std::vector<std::unique_ptr<LoopDevice>> loops;
    for (const uint64_t size : {k16MiB, uint64_t(kImageSize)}) {
        loops.push_back(std::make_unique<LoopDevice>(dir.file("loop-" + std::to_string(size)), size));
        if (!loops.back()->available()) {
            std::cout << "skipped: the block device cases need root and free loop devices\n";
            break;
        }
        const std::string& path = loops.back()->path();
        cases.push_back({path, size, size == kImageSize ? "" : sizeLine(path, size)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.size != 0) writeFile(c.path, testing_support::randomBytes(size_t(c.size), 77));
        const auto before = contentOf(c.path);
        setCmdline(c.path, running);
        LogCapture log;
        EXPECT_EQ(inAChild([](Updater& updater) { return updater.fallbackFits(); }),
                  c.line.empty() ? kDone : kRefused);
        Lines expected{"[I] Updater::Updater. Selected fallback: '" + c.path + "'"};
        if (!c.line.empty()) expected.push_back(c.line);
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(contentOf(c.path), before);
    }
}

// At start the daemon says, once, what each boot parameter names and
// whether an install can use it, or why not.
TEST_F(UpdaterTest, TheBootParametersAreReportedWithWhatTheyName) {
    const std::string big = dir.file("big"), fifo = dir.file("fifo"), both = dir.file("both");
    writeFile(big, std::vector<uint8_t>(16u << 20, 0));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFile(both, std::vector<uint8_t>(kImageSize, 0));
    holdRunningImage(both);
    const std::string longPath = dir.path() + "/" + std::string(128, 'h');
    const std::string noInstall = ": no install can start";
    const std::string runningOk = "[I] Boot parameter header=" + running + ": the running image, on storage that can be traced";
    const auto fallback = [&](const std::string& path, const std::string& what) {
        return "[E] Boot parameter fallback=" + path + ": " + what + noInstall;
    };
    struct Case {
        const char* what;
        std::string fallback, header;
        Lines log;
    } cases[] = {
        {"both usable", partition, running,
         {runningOk, "[I] Boot parameter fallback=" + partition +
                         ": a file of 14876672 bytes, apart from the running image: installs can start"}},
        {"no fallback=", "", running,
         {runningOk, "[E] Boot parameter fallback= is not on the kernel command line" + noInstall}},
        {"no such node", dir.file("missing"), running,
         {runningOk, fallback(dir.file("missing"), std::string("stat: ") + std::strerror(ENOENT))}},
        {"a FIFO", fifo, running,
         {runningOk, fallback(fifo, "a FIFO, not storage (a regular file, a block device or an MTD character "
                                    "device)")}},
        {"another size", big, running, {runningOk, fallback(big, "16777216 bytes, not an image's 14876672")}},
        {"the running image", both, both,
         {"[I] Boot parameter header=" + both + ": the running image, on storage that can be traced",
          fallback(both, "the running image's storage")}},
        {"no header=", partition, "",
         {"[E] Boot parameter header= is not on the kernel command line" + noInstall,
          fallback(partition, "a file of 14876672 bytes, but the running image is not identified")}},
        {"header= too long", partition, longPath,
         {"[E] Boot parameter header= is longer than 127 characters" + noInstall,
          fallback(partition, "a file of 14876672 bytes, but the running image is not identified")}},
        {"header= holds no image", partition, partition,
         {"[E] Boot parameter header=" + partition + ": no block 0 of an image there" + noInstall,
          fallback(partition, "a file of 14876672 bytes, but the running image is not identified")}},
        {"header= no storage", partition, "/dev/null",
         {"[E] Boot parameter header=/dev/null: a character device (1:3) that is not an MTD device, not storage "
          "(a regular file, a block device or an MTD character device)" + noInstall,
          fallback(partition, "a file of 14876672 bytes, but the running image is not identified")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setCmdline(c.fallback, c.header);
        LogCapture log;
        Updater::reportBootParameters();
        EXPECT_EQ(log.lines(), c.log);
    }
    ::unlink(cmdline.c_str());
    LogCapture log;
    Updater::reportBootParameters();
    EXPECT_EQ(log.lines(), Lines{"[E] Boot parameters: the kernel command line '" + cmdline + "' cannot be read (" +
                                 std::strerror(ENOENT) + "): no install can start"});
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
    EXPECT_EQ(log.lines(), Lines{"[E] Updater::finalize. The running image's block 0 cannot be read from '" +
                                 running + "': it holds 65535 bytes, less than a block (65536)"});
}

// An image whose boot sequence number was not raised would not boot, so a
// fallback that cannot be read or rewritten must fail the finalisation,
// with its reason.
TEST_F(UpdaterTest, FinalizeFailsWhenBlock0CannotBeReadOrRewritten) {
    const std::vector<uint8_t> shortPartition(kBlockSize - 1, 0);
    writeFile(dir.file("short"), shortPartition);
    const auto unread = [](const std::string& path, const std::string& why) {
        return "[E] Updater::finalize. Block 0 cannot be read back from '" + path + "': " + why;
    };
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing"), unread(dir.file("missing"), std::string("stat: ") + std::strerror(ENOENT))},
        {dir.file("short"), unread(dir.file("short"), "it holds 65535 bytes, less than a block (65536)")},
        {"/dev/full", unread("/dev/full", "it is a character device (1:7) that is not an MTD device, not storage")},
    };
    for (const auto& [fallback, line] : cases) {
        setCmdline(fallback, running);
        Updater updater;
        LogCapture log;
        EXPECT_FALSE(updater.finalize()) << fallback;
        EXPECT_EQ(log.lines(), Lines{line});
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
    EXPECT_TRUE(log.lines().empty());
    // A partition that is gone has a reason, which is told.
    ::unlink(partition.c_str());
    EXPECT_FALSE(updater.verifyPartition());
    EXPECT_EQ(log.lines(), Lines{"[E] Updater::verifyPartition. Fallback partition '" + partition +
                                 "' cannot be opened: " + std::strerror(ENOENT)});
}

// The checksum covers the whole partition, as peers rely on: a partition of
// another size than an image's cannot match an image's checksum, so it
// fails verification at once, by its size, with one line that says why.
TEST_F(UpdaterTest, VerifyCoversTheWholePartitionAndSaysWhyAnotherSizeFails) {
    useFiles();
    const auto image = makeImage(16);
    const Lines ok{"[I] Update is ok!", "[I] Updater:current SW version: 2.00.7 --> new SW version: 1.06.0"};
    const auto sizeLine = [](uint64_t size) {
        return "[E] Updater::verifyPartition. Fallback partition is " + std::to_string(size) +
               " bytes, not 14876672: the checksum covers the whole partition and cannot match an image's!";
    };
    constexpr size_t k16MiB = 16u << 20;
    struct Case {
        const char* what;
        size_t size;             // the image cut or padded with 0xFF to this
        bool checksumOverAll;    // the stored checksum made over the whole partition
        bool verified;
        Lines log;
    } cases[] = {
        {"an image's size", kImageSize, false, true, ok},
        {"16 MiB", k16MiB, false, false, {sizeLine(k16MiB)}},
        {"one byte more", kImageSize + 1, false, false, {sizeLine(kImageSize + 1)}},
        {"the least a verification reads", kVerifyReadChunk, false, false, {sizeLine(kVerifyReadChunk)}},
        // A checksum made over a whole partition of another size: its
        // size alone refuses it, without reading past its first block.
        {"16 MiB, the checksum over all of it", k16MiB, true, false, {sizeLine(k16MiB)}},
        {"an image's size, the checksum over all of it", kImageSize, true, true, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> content(image.begin(), image.begin() + std::min<size_t>(c.size, image.size()));
        content.resize(c.size, 0xFF);
        if (c.checksumOverAll) writeLe64(content.data() + 32, imageChecksum(content.data(), content.size()));
        writeFile(partition, content);
        Updater updater;
        LogCapture log;
        EXPECT_EQ(updater.verifyPartition(), c.verified);
        EXPECT_EQ(log.lines(), c.log);
    }
}

// updater-status and the bootloader model read a partition through the
// daemon's verification: they call bootable exactly what it verifies and
// what the daemon's block 0 rule accepts, whatever the partition holds.
TEST_F(UpdaterTest, TheBootloaderModelJudgesAPartitionAsTheDaemonVerifiesIt) {
    useFiles();
    const auto image = makeImage(17);
    const auto withChecksum = [](std::vector<uint8_t> content) {
        writeLe64(content.data() + 32, imageChecksum(content.data(), content.size()));
        return content;
    };
    auto badMagic = image;
    writeLe32(badMagic.data() + 4, 0x8EF094A6u);
    auto badSizeWord = image;
    writeLe32(badSizeWord.data() + 24, kSizeWordMax + 1);
    auto flipped = image;
    flipped[kImageSize / 2] ^= 0x10;
    auto padded = image;
    padded.resize(16u << 20, 0x00);
    auto cut = image;
    cut.resize(kImageSize - kBlockSize);
    auto raisedSequence = image;
    writeLe32(raisedSequence.data() + 40, 0xFFFFFFFFu);
    struct Case {
        const char* what;
        std::vector<uint8_t> content;
        bool verified, block0Accepted;
    } cases[] = {
        {"the image", image, true, true},
        {"the image, another boot sequence", raisedSequence, true, true},
        {"a bad magic, its checksum valid", withChecksum(badMagic), true, false},
        {"a size word out of range, its checksum valid", withChecksum(badSizeWord), true, false},
        {"a flipped byte", flipped, false, true},
        {"padded to 16 MiB", padded, false, true},
        {"padded to 16 MiB, the checksum over all of it", withChecksum(padded), false, true},
        {"a block short", cut, false, true},
        {"erased", std::vector<uint8_t>(kImageSize, 0xFF), false, false},
        {"blank", std::vector<uint8_t>(kImageSize, 0x00), false, false},
        {"shorter than a verification reads", std::vector<uint8_t>(image.begin(), image.begin() + 4095), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(partition, c.content);
        Updater updater;
        LogCapture log;
        const bool verified = updater.verifyPartition();
        EXPECT_EQ(verified, c.verified);
        const PartitionImage seen = inspectPartition(partition);
        EXPECT_TRUE(seen.readable()) << seen.problem;
        EXPECT_EQ(seen.size, c.content.size());
        EXPECT_EQ(seen.checksumOk, verified);
        EXPECT_EQ(seen.block0Ok, c.block0Accepted);
        EXPECT_EQ(seen.bootable, verified && c.block0Accepted);
    }
}

// What is not partition storage fails verification with one line that
// says what it is, and without holding the writer: a FIFO without a writer
// would block the open, /dev/zero would never end. Each case runs in a
// child that a 60 s alarm ends, so that a hang fails the test instead of
// stalling it.
TEST_F(UpdaterTest, VerifyRefusesWhatIsNotStorageWithoutBlocking) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "a FIFO"},
        {dir.path(), "a folder"},
        {"/dev/zero", "a character device that is not an MTD device"},
    };
    for (const auto& [fallback, kind] : cases) {
        SCOPED_TRACE(fallback);
        setCmdline(fallback, running);
        LogCapture log;
        EXPECT_EQ(inAChild([](Updater& updater) { return updater.verifyPartition(); }), kRefused);
        EXPECT_EQ(log.lines(), (Lines{"[I] Updater::Updater. Selected fallback: '" + fallback + "'",
                                      "[E] Updater::verifyPartition. Fallback partition '" + fallback + "' is " +
                                          kind +
                                          ", not storage (a regular file, a block device or an MTD character "
                                          "device)"}));
    }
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
                    // Each attempt's reason, then the fixed line.
                    const auto lines = log.lines();
                    const auto reason = [&](size_t i) {
                        return lines[i].rfind("[E] Updater::reflashBlock64k. Attempt ", 0) == 0;
                    };
                    outcome = burned ? kBurned
                              : lines.size() == 4 && reason(0) && lines[1] == "[E] Error on burn, retry..." &&
                                      reason(2) && lines[3] == "[E] Burn failed!!!"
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
