// SPDX-License-Identifier: MIT
// The readiness wait on real POSIX shared memory, in a /dev/shm of the
// test's own (CTest runs it through tests/run-isolated.sh).
#include "platform/ipc/ReadinessMarker.h"
#include "platform/ipc/SharedMemory.h"
#include "service/SystemHelper.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <dlfcn.h>
#include <fcntl.h>
#include <future>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Counts the wait's polls: it sleeps with usleep between two, and nothing
// else in this program calls it. Defined in this test program only.
std::atomic<int> polls{0};
}  // namespace

extern "C" int usleep(useconds_t us) {
    ++polls;
    using Sleep = int (*)(useconds_t);
    static const Sleep real = reinterpret_cast<Sleep>(::dlsym(RTLD_NEXT, "usleep"));
    return real(us);
}

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::waitFor;

namespace {

const std::string kObject = std::string("/") + kSystemAvailabilitySegment;

void publish(const std::string& content) {
    const int fd = ::shm_open(kObject.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ::close(fd);
}

const std::string kMarkerAndNul(kSystemReadyMarker, sizeof kSystemReadyMarker);

class Readiness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::isolated());
        ::shm_unlink(kObject.c_str());
    }
    void TearDown() override { ::shm_unlink(kObject.c_str()); }
};

TEST_F(Readiness, MarkerAlreadyThereSucceedsAtOnceAndQuietly) {
    publish(kMarkerAndNul + "trailing bytes after the NUL do not matter");
    LogCapture log;
    const int before = polls.load();
    EXPECT_TRUE(SystemHelper::waitForSystemReady());
    EXPECT_EQ(polls.load(), before);  // found by the first look, no poll slept
    EXPECT_TRUE(log.lines().empty());
}

// Each of these counts as "not yet": the wait goes on until the real
// marker appears.
TEST_F(Readiness, AnythingButTheMarkerAndItsNulKeepsWaiting) {
    const std::string marker(kSystemReadyMarker);
    const std::string notYet[] = {
        marker,                              // 32 bytes, no NUL: too small
        std::string(marker.data(), 31) + '\0' + '\0',  // 33 bytes, one digit short
        marker + "0" + '\0',                 // more digits before the NUL
        std::string(33, '\0'),
        "5d1c0a7f3b9e48e2a6c4f0b8d2e7193c" + std::string(1, '\0'),  // lower case
    };
    for (const std::string& content : notYet) {
        SCOPED_TRACE(content);
        publish(content);
        auto waiting = std::async(std::launch::async, [] { return SystemHelper::waitForSystemReady(); });
        EXPECT_EQ(waiting.wait_for(600ms), std::future_status::timeout);
        publish(kMarkerAndNul);
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
    }
}

// /dev/shm is everyone's: a marker in a segment that another user owns, or
// that others may write, is not the system's. One line says so; the genuine
// marker then opens the gate.
TEST_F(Readiness, AMarkerThatOthersCouldHaveWrittenKeepsWaiting) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"writable by its group", 0664, uid_t(-1)},
        {"writable by all", 0606, uid_t(-1)},
        {"owned by nobody", 0644, 65534},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        publish(kMarkerAndNul);
        ASSERT_EQ(::chmod(("/dev/shm" + kObject).c_str(), c.mode), 0);
        if (c.owner != uid_t(-1) && ::chown(("/dev/shm" + kObject).c_str(), c.owner, gid_t(-1)) != 0) {
            std::printf("skipped: cannot give the segment to uid %u here\n", unsigned(c.owner));
            continue;
        }
        // Each case in a process of its own: the line comes once a process.
        EXPECT_EXIT(
            {
                LogCapture log;
                auto waiting = std::async(std::launch::async, [] { return SystemHelper::waitForSystemReady(); });
                // The line comes at the first poll; then the wait goes on.
                const bool logged = waitFor([&] { return !log.lines().empty(); }, 60s);
                const bool waited = waiting.wait_for(700ms) == std::future_status::timeout;
                const auto lines = log.lines();
                ::shm_unlink(kObject.c_str());
                publish(kMarkerAndNul);
                const bool opened = waiting.wait_for(60s) == std::future_status::ready && waiting.get();
                const bool oneLine =
                    lines == std::vector<std::string>{"[E] SystemHelper. Segment SystemAvailability ignored: "
                                                      "not root's, or writable by others"};
                std::exit(logged && waited && opened && oneLine ? 7 : 1);
            },
            ::testing::ExitedWithCode(7), "");
    }
}

TEST_F(Readiness, LogsProgressEvery21Polls) {
    publish("not the marker, and long enough to be read");
    LogCapture log;
    auto waiting = std::async(std::launch::async, [] { return SystemHelper::waitForSystemReady(); });
    // The first line comes after 21 polls, about 4.2 s; a slow machine may
    // have logged more by now, but never more than one each 21 polls.
    ASSERT_TRUE(waitFor([&] { return !log.lines().empty(); }, 60s));
    const auto lines = log.lines();
    const int pollsSoFar = polls.load();
    EXPECT_LE(int(lines.size()), pollsSoFar / 21);
    for (const std::string& line : lines) EXPECT_EQ(line, "[I] waiting for system ready");
    publish(kMarkerAndNul);
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

// Another process may truncate and rewrite the segment at any moment. A
// reader that touched a mapping past the truncated end would die of SIGBUS;
// here every read must instead see a prefix of what the writer writes, and
// the wait must still end once the marker stands. Whether a read under the
// churn catches the segment whole is luck; the test makes its own whole
// reads by holding the writer between two of its writes.
TEST_F(Readiness, ASegmentTruncatedUnderTheReaderNeverFaults) {
    publish(kMarkerAndNul);
    // Truncates the segment and writes the marker again, over and over,
    // until stopped (also when an assertion returns early). A hold takes
    // effect between two rounds, so a held segment holds the whole marker.
    struct ChurningWriter {
        std::atomic<bool> writing{true};
        std::atomic<bool> holdWanted{false};
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;   // under lock
        bool ended = false;  // under lock
        std::thread thread{[this] {
            const int fd = ::shm_open(kObject.c_str(), O_RDWR, 0);
            while (fd >= 0 && writing.load()) {
                if (holdWanted.load()) {
                    std::unique_lock<std::mutex> guard(lock);
                    held = true;
                    changed.notify_all();
                    changed.wait(guard, [this] { return !holdWanted.load() || !writing.load(); });
                    held = false;
                    continue;
                }
                if (::ftruncate(fd, 0) != 0) break;
                if (::pwrite(fd, kMarkerAndNul.data(), kMarkerAndNul.size(), 0) != ssize_t(kMarkerAndNul.size()))
                    break;
            }
            if (fd >= 0) ::close(fd);
            std::lock_guard<std::mutex> guard(lock);
            ended = true;
            changed.notify_all();
        }};
        // True once the writer stands between two rounds; false when it ended.
        bool hold() {
            std::unique_lock<std::mutex> guard(lock);
            holdWanted.store(true);
            changed.wait(guard, [this] { return held || ended; });
            return held;
        }
        void release() {
            {
                std::lock_guard<std::mutex> guard(lock);
                holdWanted.store(false);
            }
            changed.notify_all();
        }
        void stop() {
            {
                std::lock_guard<std::mutex> guard(lock);
                writing.store(false);
            }
            changed.notify_all();
            if (thread.joinable()) thread.join();
        }
        ~ChurningWriter() { stop(); }
    } writer;
    // One read; whole says it must have found the marker in full.
    auto read = [](bool whole) {
        IpcSharedMemHandle handle = OpenIpcSharedMem(kSystemAvailabilitySegment, uint32_t(kMarkerAndNul.size()));
        if (handle == 0) {  // caught empty
            EXPECT_FALSE(whole) << "the held segment did not open";
            return;
        }
        const void* address = nullptr;
        int32_t size = 0;
        ASSERT_NE(RetreiveIpcSharedMemAddress(handle, &address, &size), 0);
        ASSERT_LE(size_t(size), kMarkerAndNul.size());
        if (whole) {
            EXPECT_EQ(size_t(size), kMarkerAndNul.size());
        }
        const auto* bytes = static_cast<const char*>(address);
        for (int32_t at = 0; at < size; ++at) {
            // A byte not yet written reads as 0.
            ASSERT_TRUE(bytes[at] == kMarkerAndNul[size_t(at)] || (!whole && bytes[at] == '\0')) << "at " << at;
        }
        CloseIpcSharedMem(&handle);
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < 2000; ++i) {
            read(false);
            if (::testing::Test::HasFatalFailure()) return;
        }
        ASSERT_TRUE(writer.hold()) << "the writer gave up";
        read(true);
        writer.release();
        if (::testing::Test::HasFailure()) return;
    }
    // The wait polls through a second of this churn, then the writer stops
    // with the marker whole, which the wait must find.
    auto waiting = std::async(std::launch::async, [] { return SystemHelper::waitForSystemReady(); });
    waiting.wait_for(1s);
    writer.stop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

// The wait flag never comes back, so these run in a child process each.
TEST_F(Readiness, StopBeforeTheWaitEndsItAtTheFirstTest) {
    publish(kMarkerAndNul);
    EXPECT_EXIT(
        {
            SystemHelper::stopWaiting();
            std::exit(SystemHelper::waitForSystemReady() ? 1 : 7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(Readiness, StopDuringTheWaitEndsItWithinAPoll) {
    EXPECT_EXIT(
        {
            // Stops once the wait has slept twice; after the stop the wait
            // may finish the poll it is in, or one it was about to begin,
            // and then no other.
            std::atomic<int> pollsAtStop{-1};
            std::thread stopper([&] {
                const int before = polls.load();
                if (!waitFor([&] { return polls.load() >= before + 2; }, 60s)) std::exit(2);
                SystemHelper::stopWaiting();
                pollsAtStop = polls.load();
            });
            const bool ready = SystemHelper::waitForSystemReady();
            const int pollsAtEnd = polls.load();
            stopper.join();
            std::exit(!ready && pollsAtEnd <= pollsAtStop.load() + 1 ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
