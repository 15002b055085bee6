// SPDX-License-Identifier: MIT
#include "bus/Timer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {
constexpr useconds_t kPollStepUs = 8000;
}

uint32_t nowMs() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

uint32_t elapsedMs(uint32_t earlier) { return nowMs() - earlier; }

Timer::Timer(uint32_t periodMs, Callback cb, void* ctx) : callback(cb), context(ctx), period(periodMs) {
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock);
        idle = true;
        restartRequest = true;
    }
    const int rc = ::pthread_create(&thread, nullptr, &Timer::threadEntry, this);
    if (rc != 0) {
        errno = rc;
        std::perror("Timer::Timer pthread_create");
        return;
    }
    hasThread = true;
    std::unique_lock<std::mutex> lock(startupLock);
    startupDone.wait(lock, [this] { return runningFlag != nullptr; });
}

Timer::~Timer() { stopThread(); }

void Timer::stopThread() {
    if (!hasThread) return;
    runningFlag->store(false);
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock);
        idle = true;
        restartRequest = true;
    }
    wakeUp.notify_all();
    ::pthread_join(thread, nullptr);
    // The flag lived on the thread's stack.
    hasThread = false;
    runningFlag = nullptr;
}

void Timer::start() {
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock);
        idle = false;
        restartRequest = true;
    }
    wakeUp.notify_all();
}

void Timer::markIdle() {
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    idle = true;
}

void* Timer::threadEntry(void* self) {
    static_cast<Timer*>(self)->run();
    return nullptr;
}

void Timer::run() {
    std::atomic<bool> running{true};
    {
        std::lock_guard<std::mutex> lock(startupLock);
        runningFlag = &running;
    }
    startupDone.notify_all();

    std::unique_lock<std::recursive_mutex> state(stateLock, std::defer_lock);
    for (;;) {
        if (!running.load()) return;
        state.lock();
        wakeUp.wait(state, [&] { return !idle || !running.load(); });
        state.unlock();
        if (!running.load()) return;

        const uint32_t startedAt = nowMs();
        const uint32_t length = period.load(std::memory_order_relaxed);
        for (;;) {
            state.lock();
            const bool restart = restartRequest;
            state.unlock();
            if (restart || elapsedMs(startedAt) >= length) break;
            ::usleep(kPollStepUs);
        }

        // The tests and onFire() run under the state lock, so a start()
        // either abandons this period or comes after onFire() and re-arms.
        state.lock();
        if (restartRequest) {
            restartRequest = false;
            state.unlock();
            continue;
        }
        if (!running.load()) {
            state.unlock();
            continue;
        }
        onFire();
        state.unlock();

        callback(context);
        if (!running.load()) return;
    }
}
