// SPDX-License-Identifier: MIT
// Callback timers on a thread of their own, measured on the monotonic clock.
//
// Threads: any thread may call start() and setPeriod(), also from inside the
// callback or onFire(); the timer thread alone runs onFire() and the
// callback. The recursive state lock guards idle and restartRequest; the
// thread tests its wait condition and sleeps as one step under it, so no
// start() is lost. period and the running flag are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

// Monotonic milliseconds modulo 2^32; 0 when the clock cannot be read.
uint32_t nowMs();
// nowMs() minus an earlier nowMs(), modulo 2^32: right across the wrap.
uint32_t elapsedMs(uint32_t earlier);

class Timer {
public:
    using Callback = void (*)(void* context);

    // Returns once the thread runs (or could not be created: the timer is
    // then inert). A new timer is idle.
    Timer(uint32_t periodMs, Callback callback, void* context);
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer: a new period begins; one being counted is abandoned.
    virtual void start();
    // Applies to periods that begin after this call; wakes nothing.
    void setPeriod(uint32_t periodMs) { period.store(periodMs, std::memory_order_relaxed); }

protected:
    // Called on the timer thread under the state lock, just before the
    // callback. The base timer does nothing here and so fires periodically.
    virtual void onFire() {}
    void markIdle();
    // Ends the thread and joins it, waiting for a running callback. A class
    // that overrides onFire() calls it first in its destructor: once its own
    // part is destroyed, the thread must no longer be able to call onFire().
    // Safe to call more than once; the timer is inert afterwards.
    void stopThread();

private:
    static void* threadEntry(void* self);
    void run();

    Callback callback;
    void* context;
    pthread_t thread{};
    bool hasThread = false;
    std::recursive_mutex stateLock;
    std::condition_variable_any wakeUp;   // idle cleared, or the timer is going
    std::mutex startupLock;
    std::condition_variable startupDone;  // the thread stored runningFlag
    bool restartRequest = true;
    bool idle = true;
    std::atomic<bool>* runningFlag = nullptr;
    std::atomic<uint32_t> period;
};

// Fires once per start().
class SingleShotTimer : public Timer {
public:
    using Timer::Timer;
    ~SingleShotTimer() override { stopThread(); }
    SingleShotTimer(const SingleShotTimer&) = delete;
    SingleShotTimer& operator=(const SingleShotTimer&) = delete;

protected:
    void onFire() override { markIdle(); }
};
