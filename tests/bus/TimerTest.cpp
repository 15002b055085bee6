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
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
    if (failThreadCreation.load()) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, entry, arg);
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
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
    static const Gettime real = reinterpret_cast<Gettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return real(clock, ts);
}

namespace {

using Clock = std::chrono::steady_clock;

// Records when each callback ran, in ms since the recorder was made.
struct Recorder {
    Clock::time_point origin = Clock::now();
    std::mutex lock;
    std::vector<int64_t> fires;
    std::function<void()> inCallback;

    static void callback(void* self) {
        auto* r = static_cast<Recorder*>(self);
        {
            std::lock_guard<std::mutex> guard(r->lock);
            r->fires.push_back(r->msSinceOrigin());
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

// Generous upper bounds: these machines are shared and noisy. The timer
// counts whole milliseconds, so a period may be up to 1 ms shorter in real
// time than its count.
constexpr int64_t kLate = 400;
constexpr int64_t kTick = 1;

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

TEST(Timer, SingleShotFiresOnceAPeriodAfterStart) {
    Recorder r;
    SingleShotTimer timer(300, &Recorder::callback, &r);
    std::this_thread::sleep_for(150ms);  // an observation window: a new timer stays idle
    EXPECT_EQ(r.count(), 0u);
    const int64_t started = r.msSinceOrigin();
    timer.start();
    ASSERT_TRUE(waitFor([&] { return r.count() == 1; }, 5s));
    EXPECT_GE(r.at(0) - started, 300 - kTick);
    EXPECT_LE(r.at(0) - started, 300 + kLate);
    std::this_thread::sleep_for(500ms);  // silent until the next start
    EXPECT_EQ(r.count(), 1u);
    timer.start();
    ASSERT_TRUE(waitFor([&] { return r.count() == 2; }, 5s));
}

TEST(Timer, StartingAgainAbandonsThePeriod) {
    Recorder r;
    SingleShotTimer timer(400, &Recorder::callback, &r);
    timer.start();
    std::this_thread::sleep_for(200ms);
    const int64_t restarted = r.msSinceOrigin();
    timer.start();
    ASSERT_TRUE(waitFor([&] { return r.count() == 1; }, 5s));
    EXPECT_GE(r.at(0) - restarted, 400 - kTick);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(r.count(), 1u);
}

TEST(Timer, SetPeriodAppliesFromTheNextPeriod) {
    Recorder r;
    Timer timer(300, &Recorder::callback, &r);  // periodic
    const int64_t started = r.msSinceOrigin();
    timer.start();
    std::this_thread::sleep_for(50ms);
    timer.setPeriod(800);
    ASSERT_TRUE(waitFor([&] { return r.count() == 2; }, 10s));
    EXPECT_LE(r.at(0) - started, 300 + kLate);  // the running period kept its length
    EXPECT_GE(r.at(1) - r.at(0), 800 - kTick);
}

TEST(Timer, CallbackMayRearmWithANewPeriod) {
    Recorder r;
    SingleShotTimer timer(100, &Recorder::callback, &r);
    r.inCallback = [&] {
        if (r.count() == 1) {
            timer.setPeriod(600);
            timer.start();
        }
    };
    timer.start();
    ASSERT_TRUE(waitFor([&] { return r.count() == 2; }, 10s));
    EXPECT_GE(r.at(1) - r.at(0), 600 - kTick);
    EXPECT_LE(r.at(1) - r.at(0), 600 + kLate);
}

TEST(Timer, PeriodZeroFiresAtOnceAndBackToBack) {
    Recorder r;
    Timer timer(0, &Recorder::callback, &r);
    timer.start();
    ASSERT_TRUE(waitFor([&] { return r.count() >= 1000; }, 5s));
}

// start() racing with the firing of a single-shot timer is never lost:
// every start is followed by a firing.
TEST(Timer, NoStartIsLostToAFiring) {
    Recorder r;
    SingleShotTimer timer(1, &Recorder::callback, &r);
    for (size_t i = 1; i <= 300; ++i) {
        timer.start();
        ASSERT_TRUE(waitFor([&] { return r.count() >= i; }, 5s)) << "start " << i << " was lost";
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
    EXPECT_LT(elapsed([&] { SingleShotTimer idle(100, &Recorder::callback, &r); }), 500);
    EXPECT_LT(elapsed([&] {
                  SingleShotTimer counting(60000, &Recorder::callback, &r);
                  counting.start();
                  std::this_thread::sleep_for(20ms);
              }),
              500 + 20);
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
        ASSERT_TRUE(waitFor([&] { return inside.load(); }, 5s));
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
        ASSERT_TRUE(waitFor([&] { return r.fires.load() >= target; }, 5s)) << "round " << round;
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
