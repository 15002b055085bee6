// SPDX-License-Identifier: MIT
// Turns SIGINT and SIGTERM into a number to look at and a wake-up of the
// client's waits, on a thread of its own. Made first in main: the signals
// are blocked in every thread started after it, and the thread reads them
// from a signalfd. Until the client's waits are handed to it (Waking), the
// program may block anywhere (an input that is a FIFO without a writer, a
// slow file system): a signal then ends it at once, with nothing sent, and
// "program: stopped before anything was sent" on standard error.
//
// Threads: the watch thread is the object's own, joined by the destructor;
// caught() and Waking from any thread; the target is kept under the lock.
#pragma once

#include "platform/posix/FileDescriptor.h"

#include <atomic>
#include <mutex>
#include <thread>

class HostMqttClient;

class InterruptWatch {
public:
    explicit InterruptWatch(const char* program);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The first signal that came, or 0.
    int caught() const { return signal.load(); }

    // While it lives, a signal interrupts the client's waits (at once when one came already).
    class Waking {
    public:
        Waking(InterruptWatch& w, HostMqttClient& client) : watch(w) { watch.setTarget(&client); }
        ~Waking() { watch.setTarget(nullptr); }
        Waking(const Waking&) = delete;
        Waking& operator=(const Waking&) = delete;

    private:
        InterruptWatch& watch;
    };

private:
    void watch();
    void setTarget(HostMqttClient* client);

    const char* program;
    // Closed after the watcher was joined (the destructor's body runs first).
    FileDescriptor signalFd, stopFd;
    std::atomic<int> signal{0};
    std::mutex lock;
    HostMqttClient* target = nullptr;
    bool handedOver = false;  // a Waking was made: main looks at the signal itself from then on
    std::thread watcher;
};
