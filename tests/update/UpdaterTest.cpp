// SPDX-License-Identifier: MIT
#include "checksum/Crc.h"
#include "hostlib/ImageBuilder.h"
#include "tests/support/Testing.h"
#include "update/BootParams.h"
#include "update/BootSelection.h"
#include "update/PartitionCheck.h"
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
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::LogCapture;
using testing_support::LoopDevice;
using testing_support::PrivateMounts;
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
// A gap in the storage trace, made on purpose: while set, every loop
// device's status names another backing inode than its own. Defined in the
// test program, this ioctl takes the place of libc's for the code linked
// into it; the daemon is not touched.
std::atomic<bool> loopStatusLies{false};
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    using Ioctl = int (*)(int, unsigned long, void*);
    // With a 64-bit time_t on a 32-bit target (armhf) this definition is
    // glibc's __ioctl_time64, which converts the time-holding requests.
    static const Ioctl real =
        reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, sizeof(time_t) > sizeof(long) ? "__ioctl_time64" : "ioctl"));
    const int result = real(fd, request, argument);
    if (result == 0 && request == LOOP_GET_STATUS64 && loopStatusLies.load())
        static_cast<struct loop_info64*>(argument)->lo_inode ^= 0x5A5A5A5Au;
    return result;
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
            holdRunningImage(c.header);
            setCmdline(c.fallback, c.header);
            Updater updater;
            LogCapture log;
            EXPECT_EQ(updater.reflashBlock64k(block.data(), 0), c.burned);
            EXPECT_EQ(log.lines(), c.burned ? Lines{burnLine(0)}
                                            : Lines{"[E] Updater::reflashBlock64k. Fallback partition is the running one!"});
        }
    }

    // Makes path (a file or a device) begin with a running image's header,
    // keeping the rest of its first block (a disk's partition table).
    static void holdRunningImage(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        std::vector<uint8_t> block(kBlockSize, 0);
        ASSERT_GE(::pread(fd, block.data(), block.size(), 0), 0);
        const auto header = runningBlock0();
        std::copy(header.begin(), header.begin() + sizeof(ImageHeader), block.begin());
        EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 0), ssize_t(block.size()));
        ::close(fd);
    }

    // Each case burns block 0 of an image with its command line, and logs
    // one line: the burn (line empty) or the refusal. Only an allowed case
    // puts the block into the fallback; the running image stays as it was.
    struct GuardCase {
        std::string what, header, fallback, line;
    };
    void expectGuardCases(const std::vector<GuardCase>& cases) {
        auto block = makeImage(21);
        block.resize(kBlockSize);
        for (const GuardCase& c : cases) {
            SCOPED_TRACE(c.what + ": header=" + c.header + " fallback=" + c.fallback);
            setCmdline(c.fallback, c.header);
            const auto headerBefore = mediumContentOf(c.header);
            auto holdsBlock = [&] {
                const auto now = contentOf(c.fallback);
                return now.size() >= kBlockSize && std::equal(block.begin(), block.end(), now.begin());
            };
            if (holdsBlock()) {
                ADD_FAILURE() << "a case needs a fallback that the block has not reached yet";
                continue;
            }
            Updater updater;
            LogCapture log;
            EXPECT_EQ(updater.reflashBlock64k(block.data(), 0), c.line.empty());
            EXPECT_EQ(log.lines(), c.line.empty() ? Lines{burnLine(0)} : Lines{c.line});
            EXPECT_EQ(mediumContentOf(c.header), headerBefore);
            // A mounted file system may write its own device meanwhile:
            // what counts is whether the block reached the fallback.
            EXPECT_EQ(holdsBlock(), c.line.empty());
        }
    }
    // What path holds (nothing for a folder or what cannot be read).
    static std::vector<uint8_t> contentOf(const std::string& path) {
        std::vector<uint8_t> content;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return content;
        uint8_t buffer[65536];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.insert(content.end(), buffer, buffer + got);
        ::close(fd);
        return content;
    }

    // What path holds on its medium: read directly, past every cache,
    // where the storage takes it (what cannot be read so is read as it is).
    static std::vector<uint8_t> mediumContentOf(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECT);
        if (fd < 0) return contentOf(path);
        std::vector<uint8_t> content;
        void* raw = nullptr;
        if (::posix_memalign(&raw, 4096, 65536) != 0) {
            ::close(fd);
            return contentOf(path);
        }
        const std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(raw), &std::free);
        ssize_t got;
        while ((got = ::read(fd, buffer.get(), 65536)) > 0) {
            content.insert(content.end(), buffer.get(), buffer.get() + got);
            if (got < 65536) break;
        }
        ::close(fd);
        return got < 0 ? contentOf(path) : content;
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

// The pieces the verification reads in change nothing of what it sums,
// also where a caller asks for none or for more than a block.
TEST_F(UpdaterTest, TheVerificationReadSumsTheWholePartitionInAnyPieces) {
    useFiles();
    const auto image = makeImage(17);
    writeFile(partition, image);
    for (const uint32_t piece : {0u, 512u, 4096u, 65536u, 65537u, 1u << 20}) {
        SCOPED_TRACE(piece);
        const PartitionCheck check = checkPartition(partition.c_str(), piece);
        EXPECT_EQ(check.outcome, PartitionCheck::Outcome::Read);
        EXPECT_EQ(check.size, kImageSize);
        EXPECT_TRUE(check.checksumMatches());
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

// A loop device is followed by its own status, the backing file's device
// and inode: a backing file that is gone or whose path is out of sight is
// still the file it was, and other bytes than the running image's.
TEST_F(UpdaterTest, FollowsALoopDeviceByItsStatusNotByItsBackingPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    LoopDevice orphan(dir.file("gone"), 4 * kBlockSize);
    if (!orphan.available()) GTEST_SKIP() << "needs a free loop device";
    ASSERT_EQ(::unlink(dir.file("gone").c_str()), 0);
    const std::vector<uint8_t> block(kBlockSize, 10);
    expectBurnOutcomes({{running, orphan.path(), true}}, block);
    std::vector<uint8_t> burned(kBlockSize);
    const int fd = ::open(orphan.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, burned.data(), burned.size(), 0), ssize_t(kBlockSize));
    ::close(fd);
    EXPECT_EQ(burned, block);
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

std::string deviceNumber(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

const std::string kRunningOne = "[E] Updater::reflashBlock64k. Fallback partition is the running one!";
const std::string kNoImage =
    "[E] Updater::reflashBlock64k. Running image not found (header= holds no block 0 of an image): nothing burned!";
std::string runningFileSystemLine(const std::string& device) {
    return "[E] Updater::reflashBlock64k. Running image on a file system that cannot be traced (" + device +
           "; FUSE, overlay, network or not in sight): nothing burned!";
}
std::string fallbackFileSystemLine(const std::string& device) {
    return "[E] Updater::reflashBlock64k. Fallback partition on a file system that cannot be traced (" + device +
           "; FUSE, overlay, network or not in sight): nothing burned!";
}
std::string runningDeviceLine(const std::string& device) {
    return "[E] Updater::reflashBlock64k. Running image on a device that cannot be traced (" + device +
           "; device-mapper, md, nbd or another virtual device): nothing burned!";
}
std::string fallbackDeviceLine(const std::string& device) {
    return "[E] Updater::reflashBlock64k. Fallback partition on a device that cannot be traced (" + device +
           "; device-mapper, md, nbd or another virtual device): nothing burned!";
}

// What lies beneath the running image, on storage made here: an ext4 on a
// loop device holding the running image, FUSE over it, backing paths that
// a mount covers or hides, a memory file system, and headers that hold no
// image. The sound set-ups among them burn.
TEST_F(UpdaterTest, TheGuardFollowsWhatLiesBeneathTheRunningImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    // The file system's content: a running image and a file beside it.
    const std::string content = dir.file("content"), mnt = dir.file("mnt"), hidden = dir.file("hidden"),
                      memory = dir.file("memory"), empty = dir.file("empty"), zeros = dir.file("zeros"),
                      untouched = dir.file("untouched");
    for (const std::string& folder : {content, mnt, hidden, memory}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    writeFile(content + "/running", readFile(running));
    writeFile(content + "/other", std::vector<uint8_t>(kBlockSize, 0));
    writeFile(hidden + "/running", readFile(running));
    writeFile(hidden + "/spare", std::vector<uint8_t>(4 * kBlockSize, 0));
    writeFile(dir.file("shadowed"), readFile(running));
    ASSERT_EQ(::link(dir.file("shadowed").c_str(), dir.file("shadowed-link").c_str()), 0);
    writeFile(dir.file("decoy"), std::vector<uint8_t>(kBlockSize, 0));
    writeFile(empty, std::vector<uint8_t>());
    writeFile(zeros, std::vector<uint8_t>(kBlockSize, 0));
    writeFile(untouched, std::vector<uint8_t>(kBlockSize, 0));
    writeFile(untouched + "-2", std::vector<uint8_t>(kBlockSize, 0));

    LoopDevice disk(dir.file("ext4.img"), 4 << 20);
    if (!disk.available()) GTEST_SKIP() << "needs free loop devices";
    const auto mkfs = testing_support::run("mke2fs -q -t ext4 -d '" + content + "' " + disk.path());
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.output;
    LoopDevice secondOverDisk(LoopDevice::Existing{}, dir.file("ext4.img"));
    LoopDevice separate(dir.file("separate"), 4 * kBlockSize);
    LoopDevice overShadowed(LoopDevice::Existing{}, dir.file("shadowed"));
    LoopDevice hiddenRunning(LoopDevice::Existing{}, hidden + "/running");
    LoopDevice hiddenSpare(LoopDevice::Existing{}, hidden + "/spare");
    for (const LoopDevice* loop : {&secondOverDisk, &separate, &overShadowed, &hiddenRunning, &hiddenSpare})
        if (!loop->available()) GTEST_SKIP() << "needs free loop devices";
    TempDir fuseView;  // outlives the mounts
    PrivateMounts mounts;
    if (!mounts.available()) GTEST_SKIP() << "no private mount namespace";
    std::string error;
    ASSERT_TRUE(mounts.mount("mount " + disk.path() + " '" + mnt + "'", mnt, error)) << error;
    // The loop device's backing path now leads to the decoy.
    ASSERT_TRUE(mounts.mount("mount --bind '" + dir.file("decoy") + "' '" + dir.file("shadowed") + "'",
                             dir.file("shadowed"), error))
        << error;
    // The backing files of two loop devices out of sight.
    ASSERT_TRUE(mounts.mount("mount -t tmpfs tmpfs '" + hidden + "'", hidden, error)) << error;
    ASSERT_TRUE(mounts.mount("mount -t tmpfs tmpfs '" + memory + "'", memory, error)) << error;
    writeFile(memory + "/running", readFile(running));
    writeFile(memory + "/other", std::vector<uint8_t>(kBlockSize, 0));
    LoopDevice overMemory(memory + "/backing", 4 * kBlockSize);
    ASSERT_TRUE(overMemory.available());

    std::vector<GuardCase> cases{
        {"a file in an ext4 on a loop device, fallback= the ext4's backing file", mnt + "/running",
         dir.file("ext4.img"), kRunningOne},
        {"the same, fallback= the loop device", mnt + "/running", disk.path(), kRunningOne},
        {"the same, fallback= a second loop device over the backing file", mnt + "/running", secondOverDisk.path(),
         kRunningOne},
        {"two files on one file system", mnt + "/running", mnt + "/other", ""},
        {"a file in an ext4, fallback= a loop device over a separate file", mnt + "/running", separate.path(), ""},
        {"fallback= a loop device whose backing path a bind mount covers", dir.file("shadowed-link"),
         overShadowed.path(), kRunningOne},
        {"header= that loop device, fallback= its backing file", overShadowed.path(), dir.file("shadowed-link"),
         kRunningOne},
        {"header= a loop device whose backing file is out of sight", hiddenRunning.path(), partition, ""},
        {"fallback= a loop device whose backing file is out of sight", running, hiddenSpare.path(), ""},
        {"a running image on a memory file system", memory + "/running", untouched + "-2", ""},
        {"a fallback on a memory file system", running, memory + "/other", ""},
        {"a fallback loop device over a file on a memory file system", running, overMemory.path(), ""},
        {"header= /dev/null", "/dev/null", untouched, kNoImage},
        {"header= an empty file", empty, untouched, kNoImage},
        {"header= a folder", dir.path(), untouched, kNoImage},
        {"header= a block 0 that is no image's", zeros, untouched, kNoImage},
    };
    // The same file seen through FUSE, where FUSE is there.
    std::unique_ptr<LoopDevice> overFuse;
    if (testing_support::fileExists("/dev/fuse") && testing_support::run("command -v bindfs").exitCode == 0 &&
        mounts.mount("bindfs '" + dir.path() + "' '" + fuseView.path() + "'", fuseView.path(), error)) {
        const std::string seen = fuseView.file("running");
        cases.push_back({"header= the running image through FUSE", seen, running,
                         runningFileSystemLine(deviceNumber(seen))});
        cases.push_back({"fallback= the running image through FUSE", running, seen,
                         fallbackFileSystemLine(deviceNumber(seen))});
        overFuse = std::make_unique<LoopDevice>(LoopDevice::Existing{}, seen);
        ASSERT_TRUE(overFuse->available());
        cases.push_back({"fallback= a loop device over the running image through FUSE", running, overFuse->path(),
                         fallbackFileSystemLine(deviceNumber(seen))});
        cases.push_back({"header= a loop device over the running image through FUSE", overFuse->path(), untouched,
                         runningFileSystemLine(deviceNumber(seen))});
    } else {
        std::cout << "skipped: the FUSE cases need /dev/fuse and bindfs (" << error << ")\n";
    }
    // An unbound loop device of the test's own, added once this test has
    // bound all of its others: "losetup --find" hands out any unbound loop
    // device, however high its number. The tests that bind loop devices
    // hold one lock (see tests/CMakeLists.txt), so none binds it meanwhile.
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
    const std::string unboundLoop = "/dev/loop" + std::to_string(unbound.number);
    ASSERT_TRUE(testing_support::waitFor([&] { return testing_support::fileExists(unboundLoop); },
                                         std::chrono::seconds(60)));
    cases.push_back({"header= an unbound loop device", unboundLoop, untouched, kNoImage});
    expectGuardCases(cases);
}

// A virtual block device (zram here) or one made of others (device-mapper)
// cannot be mapped to what lies beneath it: neither an image on it nor a
// write to it is allowed.
TEST_F(UpdaterTest, TheGuardRefusesDevicesItCannotMap) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices, zram and device-mapper need root";
    auto numberOf = [](const std::string& node) {
        struct stat st {};
        EXPECT_EQ(::stat(node.c_str(), &st), 0) << node;
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    };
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
        ASSERT_TRUE(testing_support::waitFor([&] { return testing_support::fileExists(node); },
                                             std::chrono::seconds(10)));
        holdRunningImage(node);
        cases.push_back({"header= a zram device", node, partition, runningDeviceLine(numberOf(node))});
        cases.push_back({"fallback= a zram device", running, node, fallbackDeviceLine(numberOf(node))});
    } else if (contentOf("/sys/block/zram0/disksize") == std::vector<uint8_t>{'0', '\n'} &&
               testing_support::fileExists("/dev/zram0")) {
        cases.push_back({"fallback= an empty zram device", running, "/dev/zram0", fallbackDeviceLine(numberOf("/dev/zram0"))});
    } else {
        skipped.push_back("no zram device to add or to use");
    }

    // A device-mapper device over a loop device, removed when it goes.
    LoopDevice under(dir.file("under"), 4 * kBlockSize);
    struct Mapped {
        std::string name;
        ~Mapped() {
            if (!name.empty()) testing_support::run("dmsetup remove " + name);
        }
    } mapped;
    const auto misc = contentOf("/proc/misc");
    if (std::string(misc.begin(), misc.end()).find("device-mapper") == std::string::npos ||
        testing_support::run("command -v dmsetup").exitCode != 0 || !under.available()) {
        skipped.push_back("no device-mapper, dmsetup or free loop device");
    } else {
        holdRunningImage(under.path());
        const std::string name = "updater-test-" + std::to_string(::getpid());
        const auto made = testing_support::run("dmsetup create " + name + " --table '0 512 linear " +
                                               under.path() + " 0' && dmsetup mknodes " + name);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        mapped.name = name;
        const std::string node = "/dev/mapper/" + name;
        cases.push_back({"header= a device-mapper device over the fallback", node, under.path(),
                         runningDeviceLine(numberOf(node))});
        cases.push_back({"fallback= a device-mapper device over the running image", under.path(), node,
                         fallbackDeviceLine(numberOf(node))});
    }
    for (const std::string& reason : skipped) std::cout << "skipped: " << reason << "\n";
    if (cases.empty()) GTEST_SKIP() << "neither zram nor device-mapper";
    expectGuardCases(cases);
}

// Loop devices over device nodes, followed to the device the node opens,
// with their offsets and size limits, down to the disk: loops over a
// partition, over a disk, over a loop device, over a node made by mknod,
// and partitions of loop devices (read from their table or added with
// BLKPG). A file system over the running image's bytes holds no fallback:
// neither a file in it nor a loop device over such a file. Beside them the
// set-ups that must burn: two partitions of one disk, a loop device over a
// separate partition, over the disk where it misses the running partition,
// two loop devices over separate files, a file system on a separate
// partition. Refusals leave the running image's bytes as they were on the
// medium, and the file systems clean.
TEST_F(UpdaterTest, TheGuardFollowsLoopDevicesToTheDevicesBeneath) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    constexpr uint64_t kMiB = 1 << 20;
    // An 8 MiB disk: p1 at 1 MiB and p2 at 2 MiB of 1 MiB each, p3 of
    // 2 MiB at 3 MiB, p4 of 1 MiB at 6 MiB; 5 to 6 and 7 to 8 MiB are no
    // partition's.
    LoopDevice disk(dir.file("disk"), 8 * kMiB, "--partscan");
    if (!disk.available()) GTEST_SKIP() << "needs free loop devices";
    const auto table = testing_support::run(
        "printf 'start=2048,size=2048\\nstart=4096,size=2048\\nstart=6144,size=4096\\nstart=12288,size=2048\\n' | sfdisk -q " +
        disk.path() + " && partx -a " + disk.path() + " 2>/dev/null; partx -u " + disk.path());
    const std::string p1 = disk.path() + "p1", p2 = disk.path() + "p2", p3 = disk.path() + "p3",
                      p4 = disk.path() + "p4";
    ASSERT_TRUE(testing_support::waitFor(
        [&] {
            return testing_support::fileExists(p1) && testing_support::fileExists(p2) &&
                   testing_support::fileExists(p3) && testing_support::fileExists(p4);
        },
        std::chrono::seconds(60)))
        << table.output;
    holdRunningImage(p1);
    holdRunningImage(disk.path());  // in the boot code's bytes: the table stays

    // Nodes of p1 by other names.
    struct stat st {};
    ASSERT_EQ(::stat(p1.c_str(), &st), 0);
    const std::string alias = dir.file("p1-alias");
    ASSERT_EQ(::mknod(alias.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    // udev's name, where udev runs: a link to the node.
    const std::string byNumber = dir.file(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    ASSERT_EQ(::symlink(p1.c_str(), byNumber.c_str()), 0);

    // The running image in a loop device over a file, and an ext4 on a
    // loop device over a loop device, holding the running image.
    const std::string content = dir.file("content"), mnt = dir.file("mnt"), p3mnt = dir.file("p3mnt"),
                      partMnt = dir.file("partmnt");
    for (const std::string& folder : {content, mnt, p3mnt, partMnt}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    writeFile(content + "/running", readFile(running));
    writeFile(content + "/inside", std::vector<uint8_t>(4 * kBlockSize, 0));
    writeFile(content + "/inside-2", std::vector<uint8_t>(4 * kBlockSize, 0));
    writeFile(dir.file("loop-running"), readFile(running));
    LoopDevice runningLoop(LoopDevice::Existing{}, dir.file("loop-running"));
    LoopDevice separate(dir.file("separate"), 4 * kBlockSize);
    LoopDevice under(dir.file("ext4.img"), 4 * kMiB);
    for (const LoopDevice* loop : {&runningLoop, &separate, &under})
        if (!loop->available()) GTEST_SKIP() << "needs free loop devices";
    LoopDevice overUnder(LoopDevice::Existing{}, under.path());
    ASSERT_TRUE(overUnder.available());
    // File systems: on the loop over the loop, on p3, and on a loop over
    // a part of the disk that is no partition's.
    LoopDevice diskPart(LoopDevice::Existing{}, disk.path(), "--offset 5242880 --sizelimit 1048576");
    ASSERT_TRUE(diskPart.available());
    for (const std::string& device : {overUnder.path(), p3, diskPart.path()}) {
        // Initialised at once: no lazy writes change the disk during a case.
        const auto mkfs = testing_support::run("mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 -d '" +
                                               content + "' " + device);
        ASSERT_EQ(mkfs.exitCode, 0) << device << ": " << mkfs.output;
    }

    // Loop devices over nodes.
    struct Over {
        const char* what;
        std::string backing, options;
    };
    const Over overs[] = {
        {"p1", p1, ""},
        {"the disk at p1", disk.path(), "--offset 1048576 --sizelimit 1048576"},
        {"the disk from 64 KiB", disk.path(), "--offset 65536"},
        {"the disk where no partition is", disk.path(), "--offset 7340032"},
        {"the alias", alias, ""},
        {"the running loop", runningLoop.path(), ""},
        {"the running loop from 64 KiB", runningLoop.path(), "--offset 65536"},
        {"p4", p4, ""},
        {"the disk, scanned", disk.path(), "--partscan"},
        {"p1's first MiB onwards, scanned", disk.path(), "--offset 1048576 --partscan"},
    };
    std::vector<std::unique_ptr<LoopDevice>> loops;
    for (const Over& o : overs) {
        loops.push_back(std::make_unique<LoopDevice>(LoopDevice::Existing{}, o.backing, o.options));
        ASSERT_TRUE(loops.back()->available()) << o.what;
    }
    const std::string overP1 = loops[0]->path(), overDiskAtP1 = loops[1]->path(), overDiskFrom64K = loops[2]->path(),
                      overDiskFree = loops[3]->path(), overAlias = loops[4]->path(), overRunning = loops[5]->path(),
                      overRunningFrom64K = loops[6]->path(), overP4 = loops[7]->path(), scanned = loops[8]->path(),
                      unscanned = loops[9]->path();
    // A partition of a loop device over the disk, from the table (added by
    // partx where the kernel reads no table itself), and one added with
    // BLKPG to a loop device whose start is p1's.
    const std::string scannedP1 = scanned + "p1", addedP1 = unscanned + "p1";
    const auto added = testing_support::run("{ partx -a " + scanned + " 2>/dev/null; partx -u " + scanned +
                                            "; } && addpart " + unscanned + " 1 128 1024");
    ASSERT_EQ(added.exitCode, 0) << added.output;
    ASSERT_TRUE(testing_support::waitFor(
        [&] { return testing_support::fileExists(scannedP1) && testing_support::fileExists(addedP1); },
        std::chrono::seconds(60)));

    auto mounts = std::make_unique<PrivateMounts>();
    if (!mounts->available()) GTEST_SKIP() << "no private mount namespace";
    std::string error;
    // Without access times, a file system that a case reads stays as it is.
    ASSERT_TRUE(mounts->mount("mount -o noatime " + overUnder.path() + " '" + mnt + "'", mnt, error)) << error;
    ASSERT_TRUE(mounts->mount("mount -o noatime " + p3 + " '" + p3mnt + "'", p3mnt, error)) << error;
    ASSERT_TRUE(mounts->mount("mount -o noatime " + diskPart.path() + " '" + partMnt + "'", partMnt, error)) << error;
    LoopDevice overInside(LoopDevice::Existing{}, p3mnt + "/inside-2");
    ASSERT_TRUE(overInside.available());
    // ext4 notes where it is mounted at the first open of a file in it.
    for (const std::string& folder : {mnt, p3mnt, partMnt}) (void)contentOf(folder + "/inside");
    // What the mounts wrote reaches the disk now, not during a case whose
    // running image is the disk: one sync for each layer of loop devices
    // beneath a file system (a loop writes into the page cache of the
    // device beneath, which an earlier pass of the sync may have passed).
    for (int layer = 0; layer < 3; ++layer) ::sync();

    const std::vector<GuardCase> cases{
        {"fallback= a loop device over the running partition", p1, overP1, kRunningOne},
        {"fallback= a loop device over the disk at the running partition", p1, overDiskAtP1, kRunningOne},
        {"fallback= a loop device over the disk from 64 KiB", p1, overDiskFrom64K, kRunningOne},
        {"fallback= a mknod alias of the running partition", p1, alias, kRunningOne},
        {"fallback= a loop device over a mknod alias", p1, overAlias, kRunningOne},
        {"fallback= the running partition by its number", p1, byNumber, kRunningOne},
        {"fallback= partition 1 of a scanned loop device over the disk", p1, scannedP1, kRunningOne},
        {"fallback= a partition added with BLKPG over the running one", p1, addedP1, kRunningOne},
        {"header= partition 1 of a scanned loop device, fallback= the disk's p1", scannedP1, p1, kRunningOne},
        {"fallback= a loop device over the running loop device", runningLoop.path(), overRunning, kRunningOne},
        {"the same from 64 KiB", runningLoop.path(), overRunningFrom64K, kRunningOne},
        {"header= a loop over the running loop, fallback= the running loop", overRunning, runningLoop.path(),
         kRunningOne},
        {"an ext4 on a loop over a loop L holds the running image, fallback= L", mnt + "/running", under.path(),
         kRunningOne},
        {"the same, fallback= L's backing file", mnt + "/running", dir.file("ext4.img"), kRunningOne},
        {"header= the whole disk, fallback= a file in an ext4 on its partition", disk.path(), p3mnt + "/inside",
         kRunningOne},
        {"the same, fallback= a loop device over that file", disk.path(), overInside.path(), kRunningOne},
        {"header= the whole disk, fallback= a file in an ext4 on a loop over part of it", disk.path(),
         partMnt + "/inside", kRunningOne},
        // What must burn.
        {"two partitions of one disk", p1, p2, ""},
        {"a loop device over a separate partition", p1, overP4, ""},
        {"a loop device over the disk where it misses the running partition", p1, overDiskFree, ""},
        {"two loop devices over separate files", runningLoop.path(), separate.path(), ""},
        {"a file in an ext4 on a separate partition", p1, p3mnt + "/inside", ""},
        {"a loop device over a file in an ext4 on a separate partition", p1, overInside.path(), ""},
    };
    expectGuardCases(cases);

    // Nothing was written to the file systems beneath refused fallbacks
    // but the two allowed files: each checks clean.
    mounts.reset();
    for (const std::string& device : {overUnder.path(), p3, diskPart.path()}) {
        const auto fsck = testing_support::run("e2fsck -fn " + device);
        EXPECT_EQ(fsck.exitCode, 0) << device << ": " << fsck.output;
    }
}

// A Success is a fact about the medium, not about the kernel's cache of
// it: a loop device over a file stands for a flash, and after block 100 is
// burned one byte of that block changes in the file, behind the device's
// cache, as a flash that lost a bit would. With or without another reader
// holding the partition open (a status poller keeps its cache alive), the
// verification and the bootloader model see the lost byte; the medium left
// as burned verifies.
TEST_F(UpdaterTest, VerificationReadsTheMediumWhoeverHoldsThePartition) {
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
        LogCapture log;
        EXPECT_EQ(updater.verifyPartition(), !c.byteLost);
        const PartitionImage seen = inspectPartition(loop.path());
        EXPECT_TRUE(seen.readable()) << seen.problem;
        EXPECT_EQ(seen.bootable, !c.byteLost);
        EXPECT_EQ(seen.checksumOk, !c.byteLost);
        const Lines lines = log.lines();
        EXPECT_EQ(lines.empty(), c.byteLost) << ::testing::PrintToString(lines);
    }
}

// The net under the trace: a set-up that the trace misses (here every loop
// device's status lies about its backing inode) burns into the running
// image, and the install ends in an error that says so, never in a
// success; beside it, the same lie about a loop device over a separate
// file changes nothing of the running image, and the install succeeds.
TEST_F(UpdaterTest, AnInstallThatChangedTheRunningImageNeverSucceeds) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    // A running image as long as an image: its block 0 and other bytes.
    auto runningImage = readFile(running);
    const auto rest = testing_support::randomBytes(kImageSize - runningImage.size(), 41);
    runningImage.insert(runningImage.end(), rest.begin(), rest.end());
    writeFile(running, runningImage);
    LoopDevice overRunning(LoopDevice::Existing{}, running);
    LoopDevice separate(dir.file("separate"), kImageSize);
    if (!overRunning.available() || !separate.available()) GTEST_SKIP() << "needs free loop devices";
    const auto image = makeImage(32);
    const std::string overwritten = "[E] Updater::verifyPartition. The running image was overwritten during the install!";
    struct Case {
        std::string what, fallback;
        bool overwrites;
    } cases[] = {
        {"a loop device over the running image", overRunning.path(), true},
        {"a loop device over a separate file", separate.path(), false},
    };
    struct Lie {
        Lie() { loopStatusLies = true; }
        ~Lie() { loopStatusLies = false; }
    } lie;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(running, runningImage);
        setCmdline(c.fallback, running);
        Updater updater;
        burnImage(updater, image);
        ASSERT_TRUE(updater.finalize());
        EXPECT_EQ(readFile(running) != runningImage, c.overwrites) << "the set-up must burn into the running image";
        LogCapture log;
        EXPECT_EQ(updater.verifyPartition(), !c.overwrites);
        const Lines lines = log.lines();
        if (c.overwrites)
            EXPECT_EQ(lines, Lines{overwritten});
        else
            EXPECT_EQ(std::count(lines.begin(), lines.end(), overwritten), 0);
    }
}

// The net cannot hold when the running image cannot be read again at the
// end (its path is gone): then the install is no success either.
TEST_F(UpdaterTest, AnInstallWhoseRunningImageCannotBeReadAgainIsNoSuccess) {
    useFiles();
    const auto image = makeImage(34);
    Updater updater;
    burnImage(updater, image);
    ASSERT_TRUE(updater.finalize());
    ASSERT_EQ(::unlink(running.c_str()), 0);
    LogCapture log;
    EXPECT_FALSE(updater.verifyPartition());
    EXPECT_EQ(log.lines(), Lines{"[E] Updater::verifyPartition. The running image could not be read from its medium "
                                 "to compare it with what it held before the install!"});
}

// A partition whose size is not an image's is refused by its size, which
// is known before reading: a sparse file of 100 GiB, a block device of
// 4 MiB. Only its first block is read, and the daemon says why at once.
TEST_F(UpdaterTest, APartitionOfAnotherSizeIsRefusedByItsSizeUnread) {
    useFiles();
    const auto sizeLine = [](uint64_t size) {
        return "[E] Updater::verifyPartition. Fallback partition is " + std::to_string(size) +
               " bytes, not 14876672: the checksum covers the whole partition and cannot match an image's!";
    };
    constexpr uint64_t k100GiB = 100ull << 30;
    auto image = makeImage(33);
    writeFile(partition, image);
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
        LogCapture log;
        EXPECT_FALSE(updater.verifyPartition());
        EXPECT_EQ(log.lines(), Lines{sizeLine(size)});
        const PartitionImage seen = inspectPartition(path);
        EXPECT_TRUE(seen.readable()) << seen.problem;
        EXPECT_EQ(seen.size, size);
        EXPECT_FALSE(seen.bootable);
    }
}

// The running image is traced afresh at each install's block 0: a header=
// that now leads elsewhere is followed there.
TEST_F(UpdaterTest, TracesTheRunningImageAtEachInstallsBlock0) {
    const std::string header = dir.file("header");
    ASSERT_EQ(::symlink(running.c_str(), header.c_str()), 0);
    setCmdline(partition, header);
    auto block = makeImage(22);
    block.resize(kBlockSize);
    Updater updater;
    LogCapture log;
    ASSERT_TRUE(updater.reflashBlock64k(block.data(), 0));
    // The partition now holds an image's block 0 and becomes the running one.
    ASSERT_EQ(::unlink(header.c_str()), 0);
    ASSERT_EQ(::symlink(partition.c_str(), header.c_str()), 0);
    EXPECT_FALSE(updater.reflashBlock64k(block.data(), 0));
    EXPECT_EQ(log.lines(), (Lines{burnLine(0), kRunningOne}));
}

// An MTD partition is one storage through its character and its block node.
TEST(StorageTest, MtdCharacterAndBlockNodesAreTheSamePartition) {
    auto node = [](mode_t type, unsigned maj, unsigned min) {
        struct stat st {};
        st.st_mode = type | 0600;
        st.st_rdev = makedev(maj, min);
        Storage storage;
        EXPECT_EQ(storage.describeWrite(st), Storage::Trace::Known);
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

// A partitioned MTD master and its partitions, as the MTD class lists them
// (a tree made here in its layout): the master overlaps each partition at
// its offset, the partitions do not overlap each other, and a partition of
// a partition reaches the master too.
TEST(StorageTest, AnMtdMasterOverlapsItsPartitionsAtTheirOffsets) {
    TempDir tree;
    const std::string devices = tree.file("devices"), mtd = tree.file("mtd");
    const std::string master = devices + "/mtd0";
    struct Entry {
        unsigned number;
        std::string folder;  // under devices/
        uint64_t offset, size;
    } entries[] = {
        {0, "mtd0", 0, 8u << 20},
        {1, "mtd0/mtd1", 0, 1u << 20},
        {2, "mtd0/mtd2", 1u << 20, 3u << 20},
        {3, "mtd0/mtd2/mtd3", 1u << 20, 1u << 20},  // of mtd2, from 2 MiB of the master
        {4, "mtd0/mtd4", 4u << 20, 4u << 20},
    };
    ASSERT_EQ(::mkdir(devices.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(mtd.c_str(), 0700), 0);
    for (const Entry& e : entries) {
        const std::string folder = devices + "/" + e.folder;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        writeFile(folder + "/offset", std::to_string(e.offset) + "\n");
        writeFile(folder + "/size", std::to_string(e.size) + "\n");
        const std::string entry = mtd + "/mtd" + std::to_string(e.number);
        ASSERT_EQ(::symlink(("../devices/" + e.folder).c_str(), entry.c_str()), 0);
    }
    ScopedValue<const char*> classAt{mtdClassPath, mtd.c_str()};
    auto node = [](mode_t type, unsigned maj, unsigned min) {
        struct stat st {};
        st.st_mode = type | 0600;
        st.st_rdev = makedev(maj, min);
        Storage storage;
        EXPECT_EQ(storage.describeWrite(st), Storage::Trace::Known);
        return storage;
    };
    const Storage mtd0 = node(S_IFCHR, 90, 0), mtd1 = node(S_IFCHR, 90, 2), mtd2 = node(S_IFCHR, 90, 4),
                  mtd3 = node(S_IFCHR, 90, 6), mtd4 = node(S_IFCHR, 90, 8), mtdblock1 = node(S_IFBLK, 31, 1),
                  mtdblock0 = node(S_IFBLK, 31, 0);
    for (const Storage* partition : {&mtd1, &mtd2, &mtd3, &mtd4, &mtdblock1}) {
        EXPECT_TRUE(mtd0.overlaps(*partition));
        EXPECT_TRUE(mtdblock0.overlaps(*partition));
    }
    EXPECT_TRUE(mtd2.overlaps(mtd3));
    EXPECT_TRUE(mtdblock1.overlaps(mtd1));
    EXPECT_FALSE(mtd1.overlaps(mtd2));
    EXPECT_FALSE(mtd1.overlaps(mtd3));
    EXPECT_FALSE(mtd2.overlaps(mtd4));
    EXPECT_FALSE(mtd3.overlaps(mtd4));
    EXPECT_FALSE(mtdblock1.overlaps(mtd2));
    // A partition whose place in its master cannot be read is not traced.
    ASSERT_EQ(::unlink((devices + "/mtd0/mtd4/offset").c_str()), 0);
    struct stat st {};
    st.st_mode = S_IFCHR | 0600;
    st.st_rdev = makedev(90, 8);
    Storage unknown;
    EXPECT_EQ(unknown.describeWrite(st), Storage::Trace::Untraceable);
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
