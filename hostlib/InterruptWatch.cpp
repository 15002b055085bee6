// SPDX-License-Identifier: MIT
#include "hostlib/InterruptWatch.h"

#include "hostlib/HostMqttClient.h"
#include "hostlib/SendStatus.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

InterruptWatch::InterruptWatch(const char* name) : program(name) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    stopFd.reset(::eventfd(0, EFD_CLOEXEC));
    try {
        if (signalFd && stopFd) watcher = std::thread(&InterruptWatch::watch, this);
    } catch (const std::system_error&) {
    }
    // Without the watch the signals end the process as they always did.
    if (!watcher.joinable()) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

InterruptWatch::~InterruptWatch() {
    if (watcher.joinable()) {
        const uint64_t one = 1;
        (void)!::write(stopFd.get(), &one, sizeof one);
        watcher.join();
    }
}

void InterruptWatch::watch() {
    pollfd fds[2] = {{signalFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if ((fds[0].revents & POLLIN) == 0 || ::read(signalFd.get(), &info, sizeof info) != ssize_t(sizeof info))
            continue;
        int none = 0;
        signal.compare_exchange_strong(none, int(info.ssi_signo));
        // Held while it calls: setTarget(nullptr) cannot return while
        // the client is being woken. interrupt() only sets a flag.
        std::lock_guard<std::mutex> guard(lock);
        if (target != nullptr) target->interrupt();
        if (!handedOver) {
            // Nothing is buffered on standard error, and nothing was sent.
            const std::string line = std::string(program) + ": " + kStoppedBeforeSending + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(exitStatusOf(signal.load()));
        }
    }
}

void InterruptWatch::setTarget(HostMqttClient* client) {
    std::lock_guard<std::mutex> guard(lock);
    target = client;
    handedOver = true;
    if (target != nullptr && signal.load() != 0) target->interrupt();
}
