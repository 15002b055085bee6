// SPDX-License-Identifier: MIT
#include "bus/Timer.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing_support::waitFor;

namespace {
// Fault injection, defined in this test program only: thread creation that
// fails, and a monotonic clock that fails or stands at a chosen count.
std::atomic<bool> failThreadCreation{false};
std::atomic<bool> failClock{false};
std::atomic<bool> fakeClock{false};
std::atomic<int64_t> fakeClockMs{0};
std::atomic<int> clockReads{0};  // of the monotonic clock, by any thread
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
    if (failThreadCreation.load()) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, entry, arg);
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
    if (clock == CLOCK_MONOTONIC) ++clockReads;
    if (clock == CLOCK_MONOTONIC && failClock.load()) {
        errno = EINVAL;
        return -1;
    }
    if (clock == CLOCK_MONOTONIC && fakeClock.load()) {
        const int64_t ms = fakeClockMs.load();
        ts->tv_sec = ms / 1000;
        ts->tv_nsec = (ms % 1000) * 1000000;
        return 0;
    }
    using Gettime = int (*)(clockid_t, struct timespec*);
    // On a 32-bit target with a 64-bit time_t (armhf) glibc's headers give
    // clock_gettime, and so this definition, the name __clock_gettime64:
    // the next one of that name takes the same struct timespec.
    static const Gettime real = reinterpret_cast<Gettime>(
        ::dlsym(RTLD_NEXT, sizeof(time_t) > sizeof(long) ? "__clock_gettime64" : "clock_gettime"));
    return real(clock, ts);
}

namespace {

using Clock = std::chrono::steady_clock;

// The timer's clock stands still while one of these lives, at a count the
// test moves: a period ends exactly when the test says, however slow the
// machine. std::chrono's clocks stand still too, so the waits below count
// their own sleeps.
class FakeTime {
public:
    FakeTime() {
        fakeClockMs = 1000000;
        fakeClock = true;
    }
    ~FakeTime() { fakeClock = false; }
    FakeTime(const FakeTime&) = delete;
    FakeTime& operator=(const FakeTime&) = delete;
    void advance(int64_t ms) { fakeClockMs += ms; }
};

// Polls until done() holds, for at least timeout of real time.
bool waitReal(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    for (auto slept = 0ms; !done(); slept += 5ms) {
        if (slept > timeout) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True once the timer's thread, started or re-armed after the count
// `since`, is counting its period: it reads the clock when a period begins
// (twice when a start abandons the period it was about to begin) and at
// each poll step, and nothing else reads it meanwhile. A period begun
// while the clock stands began at the clock's count.
bool counting(int since) {
    return waitReal([&] { return clockReads.load() >= since + 3; });
}

// Records when each callback ran: in ms of the fake clock while one
// stands, else in ms since the recorder was made.
struct Recorder {
    Clock::time_point origin = Clock::now();
    std::mutex lock;
    std::vector<int64_t> fires;
    std::function<void()> inCallback;

    static void callback(void* self) {
        auto* r = static_cast<Recorder*>(self);
        {
            std::lock_guard<std::mutex> guard(r->lock);
            r->fires.push_back(fakeClock.load() ? fakeClockMs.load() : r->msSinceOrigin());
        }
        if (r->inCallback) r->inCallback();
    }
    int64_t msSinceOrigin() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count();
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return fires.size();
    }
    int64_t at(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return fires.at(i);
    }
};

// The windows in which nothing may fire: the fake clock stands short of the
// period's end, so a longer window could not make a right timer fire.
constexpr auto kWindow = 100ms;

TEST(Clock, ElapsedIsRightAcrossTheWrap) {
    fakeClock = true;
    fakeClockMs = int64_t(0xFFFFFFFFu) - 9;  // 10 ms before the count wraps
    const uint32_t before = nowMs();
    EXPECT_EQ(before, 0xFFFFFFF6u);
    fakeClockMs += 30;
    EXPECT_EQ(nowMs(), 20u);
    EXPECT_EQ(elapsedMs(before), 30u);
    fakeClockMs = int64_t(1) << 40;  // the count is the clock modulo 2^32
    EXPECT_EQ(nowMs(), uint32_t((int64_t(1) << 40) % (int64_t(1) << 32)));
    fakeClock = false;
}

TEST(Clock, NowIsZeroWhenTheClockFails) {
    failClock = true;
    const uint32_t now = nowMs();
    failClock = false;
    EXPECT_EQ(now, 0u);
    EXPECT_GT(nowMs(), 0u);
}

// Starts the timer and waits until its period is being counted.
bool startCounting(Timer& timer) {
    const int reads = clockReads;
    timer.start();
    return counting(reads);
}

// The period being counted, begun at the fake clock's count, ends exactly
// ms later: nothing fires one millisecond short of it, one firing at it.
::testing::AssertionResult firesAfter(FakeTime& time, Recorder& r, int64_t ms) {
    const size_t before = r.count();
    time.advance(ms - 1);
    std::this_thread::sleep_for(kWindow);
    if (r.count() != before) return ::testing::AssertionFailure() << "fired before " << ms << " ms";
    time.advance(1);
    if (!waitReal([&] { return r.count() == before + 1; }))
        return ::testing::AssertionFailure() << "did not fire once at " << ms << " ms";
    return ::testing::AssertionSuccess();
}

// After the last firing the clock may run on: nothing fires.
bool silentFor(FakeTime& time, Recorder& r, int64_t ms) {
    const size_t before = r.count();
    time.advance(ms);
    std::this_thread::sleep_for(kWindow);
    return r.count() == before;
}

TEST(Timer, SingleShotFiresOnceAPeriodAfterStart) {
    FakeTime time;
    Recorder r;
    SingleShotTimer timer(300, &Recorder::callback, &r);
    EXPECT_TRUE(silentFor(time, r, 10000));  // a new timer stays idle
    const int64_t started = fakeClockMs;
    ASSERT_TRUE(startCounting(timer));
    ASSERT_TRUE(firesAfter(time, r, 300));
    EXPECT_EQ(r.at(0) - started, 300);
    EXPECT_TRUE(silentFor(time, r, 10000));  // silent until the next start
    ASSERT_TRUE(startCounting(timer));
    EXPECT_TRUE(firesAfter(time, r, 300));
}

TEST(Timer, StartingAgainAbandonsThePeriod) {
    FakeTime time;
    Recorder r;
    SingleShotTimer timer(400, &Recorder::callback, &r);
    ASSERT_TRUE(startCounting(timer));
    time.advance(200);
    ASSERT_TRUE(startCounting(timer));
    EXPECT_TRUE(firesAfter(time, r, 400));  // 600 after the first start
    EXPECT_TRUE(silentFor(time, r, 10000));
}

TEST(Timer, SetPeriodAppliesFromTheNextPeriod) {
    FakeTime time;
    Recorder r;
    Timer timer(300, &Recorder::callback, &r);  // periodic
    ASSERT_TRUE(startCounting(timer));
    time.advance(50);
    timer.setPeriod(800);
    ASSERT_TRUE(firesAfter(time, r, 250));  // the running period kept its length
    ASSERT_TRUE(counting(clockReads));
    EXPECT_TRUE(firesAfter(time, r, 800));
}

TEST(Timer, CallbackMayRearmWithANewPeriod) {
    FakeTime time;
    Recorder r;
    SingleShotTimer timer(100, &Recorder::callback, &r);
    std::atomic<int> readsAtRearm{-1};
    r.inCallback = [&] {
        if (r.count() == 1) {
            readsAtRearm = clockReads.load();
            timer.setPeriod(600);
            timer.start();
        }
    };
    ASSERT_TRUE(startCounting(timer));
    ASSERT_TRUE(firesAfter(time, r, 100));
    ASSERT_TRUE(waitReal([&] { return readsAtRearm.load() >= 0; }));
    ASSERT_TRUE(counting(readsAtRearm));
    EXPECT_TRUE(firesAfter(time, r, 600));
}

TEST(Timer, PeriodZeroFiresAtOnceAndBackToBack) {
    Recorder r;
    Timer timer(0, &Recorder::callback, &r);
    timer.start();
    ASSERT_TRUE(waitFor([&] { return r.count() >= 1000; }, 60s));
}

// start() racing with the firing of a single-shot timer is never lost:
// every start is followed by a firing.
TEST(Timer, NoStartIsLostToAFiring) {
    Recorder r;
    SingleShotTimer timer(1, &Recorder::callback, &r);
    for (size_t i = 1; i <= 300; ++i) {
        timer.start();
        ASSERT_TRUE(waitFor([&] { return r.count() >= i; }, 60s)) << "start " << i << " was lost";
        if (i % 2 == 0) timer.start();  // and one right as it fires
    }
}

TEST(Timer, DestructionStopsWithoutFiring) {
    Recorder r;
    auto elapsed = [](const std::function<void()>& f) {
        const auto t = Clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    // Far below the period: a destructor that waited for it would take 10 min.
    constexpr int64_t kPeriod = 600000, kBound = 60000;
    EXPECT_LT(elapsed([&] { SingleShotTimer idle(kPeriod, &Recorder::callback, &r); }), kBound);
    EXPECT_LT(elapsed([&] {
                  SingleShotTimer timer(kPeriod, &Recorder::callback, &r);
                  const int reads = clockReads;
                  timer.start();
                  EXPECT_TRUE(counting(reads));
              }),
              kBound);
    EXPECT_EQ(r.count(), 0u);
}

TEST(Timer, DestructionWaitsForARunningCallback) {
    Recorder r;
    std::atomic<bool> inside{false}, finished{false};
    r.inCallback = [&] {
        inside = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    {
        Timer timer(0, &Recorder::callback, &r);
        timer.start();
        ASSERT_TRUE(waitFor([&] { return inside.load(); }, 60s));
    }
    EXPECT_TRUE(finished.load());
    const size_t fired = r.count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.count(), fired);  // nothing after the destructor returned
}

// The connection drops its reconnect timer as a reconnect period ends: the
// single-shot timer is destroyed while its thread is in onFire(). Each timer
// here re-arms itself from its callback, so its thread is always firing when
// the destructor runs; ThreadSanitizer sees any part of the object torn down
// before the thread is joined.
TEST(Timer, DestroyingFiringSingleShotTimersIsSafe) {
    struct Rearming {
        SingleShotTimer* timer = nullptr;
        std::atomic<bool> destroyed{false};
        std::atomic<int> fires{0};
        std::atomic<int> lateFires{0};
        static void callback(void* self) {
            auto* r = static_cast<Rearming*>(self);
            if (r->destroyed.load()) ++r->lateFires;
            ++r->fires;
            r->timer->start();
        }
    };
    for (int round = 0; round < 200; ++round) {
        Rearming r;
        auto timer = std::make_unique<SingleShotTimer>(0, &Rearming::callback, &r);
        r.timer = timer.get();
        timer->start();
        const int target = 1 + round % 5;
        ASSERT_TRUE(waitFor([&] { return r.fires.load() >= target; }, 60s)) << "round " << round;
        timer.reset();
        r.destroyed = true;
        const int fired = r.fires.load();
        EXPECT_EQ(r.lateFires.load(), 0) << "round " << round;
        EXPECT_EQ(r.fires.load(), fired) << "round " << round;
    }
}

TEST(Timer, ThreadCreationFailureLeavesAnInertTimer) {
    Recorder r;
    testing::internal::CaptureStderr();
    failThreadCreation = true;
    {
        SingleShotTimer timer(0, &Recorder::callback, &r);
        failThreadCreation = false;
        timer.start();
        timer.setPeriod(5);
        std::this_thread::sleep_for(100ms);
    }
    failThreadCreation = false;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.count(), 0u);
    EXPECT_EQ(err, "Timer::Timer pthread_create: Resource temporarily unavailable\n");
}

}  // namespace
