// SPDX-License-Identifier: MIT
// The net under the storage trace: the running image's bytes before the
// first burn against its bytes at verification. A change of the running
// image shaped by someone who knows it must still be told.
#include "tests/storage/StorageFixture.h"
#include "storage/Fingerprint.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

using namespace storage_testing;
using testing_support::LogCapture;
using testing_support::LoopDevice;
using testing_support::readFile;
using testing_support::writeFile;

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
// A kernel without a random source, made on purpose: while set, getrandom
// fails. Defined in the test program, this getrandom takes the place of
// libc's for the code linked into it; the daemon is not touched.
std::atomic<bool> noRandomSource{false};
}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (noRandomSource.load()) {
        errno = ENOSYS;
        return -1;
    }
    using GetRandom = ssize_t (*)(void*, size_t, unsigned int);
    static const GetRandom real = reinterpret_cast<GetRandom>(::dlsym(RTLD_NEXT, "getrandom"));
    return real(buffer, length, flags);
}

namespace {

// The fingerprint the net once used: an unkeyed, invertible mix of 8-byte
// words with public constants. Its state after each word is all a forger
// needs to undo a change with the next word.
constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull, kOdd2 = 0xC2B2AE3D27D4EB4Full;
uint64_t rotl31(uint64_t x) { return (x << 31) | (x >> 33); }
uint64_t wordAt(const std::vector<uint8_t>& bytes, size_t word) {
    uint64_t w;
    std::memcpy(&w, &bytes[word * 8], 8);
    return w;
}
uint64_t previousState(const std::vector<uint8_t>& bytes, size_t words) {
    uint64_t state = kOdd2;
    for (size_t i = 0; i < words; ++i) state = rotl31(state ^ wordAt(bytes, i) * kOdd1) * kOdd2;
    return state;
}
// The multiplicative inverse of an odd number modulo 2^64 (Newton's steps).
uint64_t inverse(uint64_t odd) {
    uint64_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}

// Flips the bytes of word `word`, then chooses word + 1 so that the state
// after it, and so the previous fingerprint of the whole, is what it was.
std::vector<uint8_t> forge(const std::vector<uint8_t>& bytes, size_t word) {
    std::vector<uint8_t> forged = bytes;
    for (size_t i = 0; i < 8; ++i) forged[word * 8 + i] ^= 0xA5;
    const uint64_t before = previousState(bytes, word + 1), after = previousState(forged, word + 1);
    const uint64_t fixed = (before ^ after ^ (wordAt(bytes, word + 1) * kOdd1)) * inverse(kOdd1);
    std::memcpy(&forged[(word + 1) * 8], &fixed, 8);
    return forged;
}

// An install whose fallback already holds the image: block 0's burn takes
// the baseline, finalize rewrites block 0 and the checksum holds.
class NetTest : public StorageGuardTest {
protected:
    // The running image made of seed, the fallback holding the image of
    // imageSeed, which is returned.
    std::vector<uint8_t> prepare(uint32_t seed, uint64_t imageSeed) {
        writeFile(running, makeRunningImage(seed));
        auto image = makeImage(imageSeed);
        writeFile(fallback, image);
        setCmdline(fallback, running);
        return image;
    }

    const std::string running = dir.file("running"), fallback = dir.file("fallback");
};

// A change written into the running image from outside the daemon during
// an install (into a separate fallback), shaped so that the previous
// fingerprint of the running image stays what it was: in its block 0's
// header, in its middle and in its last two words. The install must end in
// the net's error, never in a success.
TEST_F(NetTest, AShapedChangeOfTheRunningImageIsTold) {
    const auto runningImage = makeRunningImage(71);
    for (const size_t word : {size_t(8), size_t(kImageSize / 16), size_t(kImageSize / 8 - 2)}) {
        SCOPED_TRACE("words " + std::to_string(word) + " and " + std::to_string(word + 1));
        const auto forged = forge(runningImage, word);
        ASSERT_NE(forged, runningImage);
        ASSERT_EQ(previousState(forged, kImageSize / 8), previousState(runningImage, kImageSize / 8))
            << "the change must keep the previous fingerprint";
        const auto image = prepare(71, 72);
        Updater updater;
        ASSERT_TRUE(updater.reflashBlock64k(image.data(), 0));
        ASSERT_TRUE(updater.finalize());
        const int fd = ::open(running.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const off_t at = off_t(word * 8);
        ASSERT_EQ(::pwrite(fd, &forged[size_t(at)], 16, at), 16);
        ::close(fd);
        ASSERT_EQ(readFile(running), forged);
        const Updater::VerifyResult verified = updater.verifyInstalled();
        EXPECT_EQ(verified.reason, Updater::VerifyResult::Reason::RunningImageNotKept);
        EXPECT_EQ(verified.running, RunningImageGuard::Kept::Overwritten);
    }
}

// The net under the trace: a set-up that the trace misses (here every loop
// device's status lies about its backing inode) burns into the running
// image, and the install ends in an error that says so, never in a
// success; beside it, the same lie about a loop device over a separate
// file changes nothing of the running image, and the install succeeds.
TEST_F(StorageGuardTest, AnInstallThatChangedTheRunningImageNeverSucceeds) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    const std::string running = dir.file("running");
    const auto runningImage = makeRunningImage(41);
    writeFile(running, runningImage);
    LoopDevice overRunning(LoopDevice::Existing{}, running);
    LoopDevice separate(dir.file("separate"), kImageSize);
    if (!overRunning.available() || !separate.available()) GTEST_SKIP() << "needs free loop devices";
    const auto image = makeImage(32);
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
        for (uint32_t i = 0; i < kBlockCount; ++i) ASSERT_TRUE(updater.reflashBlock64k(&image[i * kBlockSize], i));
        ASSERT_TRUE(updater.finalize());
        EXPECT_EQ(readFile(running) != runningImage, c.overwrites) << "the set-up must burn into the running image";
        const Updater::VerifyResult verified = updater.verifyInstalled();
        EXPECT_EQ(verified.reason, c.overwrites ? Updater::VerifyResult::Reason::RunningImageNotKept
                                                : Updater::VerifyResult::Reason::Verified);
        EXPECT_EQ(verified.running,
                  c.overwrites ? RunningImageGuard::Kept::Overwritten : RunningImageGuard::Kept::Kept);
    }
}

// The net cannot hold when the running image cannot be read again at the
// end (its path is gone): then the install is no success either.
TEST_F(NetTest, AnInstallWhoseRunningImageCannotBeReadAgainIsNoSuccess) {
    const auto image = prepare(34, 35);
    Updater updater;
    ASSERT_TRUE(updater.reflashBlock64k(image.data(), 0));
    ASSERT_TRUE(updater.finalize());
    ASSERT_EQ(::unlink(running.c_str()), 0);
    const Updater::VerifyResult verified = updater.verifyInstalled();
    EXPECT_EQ(verified.reason, Updater::VerifyResult::Reason::RunningImageNotKept);
    EXPECT_EQ(verified.running, RunningImageGuard::Kept::Unread);
}

// Without a key there is no baseline to compare with: the install burns,
// but it never succeeds.
TEST_F(NetTest, WithoutARandomKeyNoInstallSucceeds) {
    const auto image = prepare(74, 75);
    struct NoSource {
        NoSource() { noRandomSource = true; }
        ~NoSource() { noRandomSource = false; }
    } noSource;
    Updater updater;
    LogCapture log;
    ASSERT_TRUE(updater.reflashBlock64k(image.data(), 0));
    ASSERT_TRUE(updater.finalize());
    EXPECT_FALSE(updater.verifyPartition());
    const Lines lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[E] Updater::reflashBlock64k. No random key for the running image's fingerprint: " +
                                 std::string(std::strerror(ENOSYS)));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] Update is ok!"), 0);
}

// The fingerprint itself: one key gives one value for the same bytes in
// any pieces, and a change the previous mix cannot see changes it; another
// key gives another value.
TEST(Fingerprint, IsKeyedAndSeesEveryChange) {
    const auto bytes = makeRunningImage(73);
    FingerprintKey key{}, other{};
    ASSERT_TRUE(drawFingerprintKey(key));
    ASSERT_TRUE(drawFingerprintKey(other));
    ASSERT_NE(std::memcmp(key.bytes, other.bytes, sizeof key.bytes), 0);
    const auto of = [](const FingerprintKey& k, const std::vector<uint8_t>& data, size_t piece) {
        Fingerprint print(k);
        for (size_t at = 0; at < data.size(); at += piece) print.add(&data[at], std::min(piece, data.size() - at));
        return print.value();
    };
    const uint64_t whole = of(key, bytes, bytes.size());
    EXPECT_EQ(of(key, bytes, 65536), whole);
    EXPECT_EQ(of(key, bytes, 4093), whole);
    EXPECT_NE(of(other, bytes, 65536), whole);
    EXPECT_NE(of(key, forge(bytes, 1000), 65536), whole);
}

}  // namespace
