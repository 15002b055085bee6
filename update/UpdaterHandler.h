// SPDX-License-Identifier: MIT
// The chunk protocol: validates each chunk message, hands its block to a
// block writer thread that burns it, acknowledges it with its CRC-32, and
// after the last block publishes the final status.
//
// Threads: onMessage runs on the client library's callback thread; one
// block writer thread at a time runs writeBlock; onDisconnected may come
// from any of the connection's threads and touches only the status line,
// which has its own lock. There is no lock here: the
// right to burner, fallbackFitted, chunkCopy and downgrade passes to the writer when it is
// started and comes back when onMessage (or the destructor) joins it, which
// happens before the callback thread touches them again.
#pragma once

#include "bus/MqttConnection.h"
#include "bus/MqttHandler.h"
#include "update/ReleaseVersions.h"
#include "update/StatusLine.h"
#include "update/Updater.h"

#include <atomic>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>

class UpdaterHandler : public MqttHandler {
public:
    // How writer threads are started; tests may pass one that fails.
    using ThreadStarter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

    explicit UpdaterHandler(MqttConnection& connection, ThreadStarter startThread = &pthread_create);
    ~UpdaterHandler() override;

    bool onMessage(const char* topic, const uint8_t* payload, uint32_t length) override;
    // Connected and subscribed, or the link is down: the service manager's
    // status line follows (StatusLine).
    void onConnected() override;
    void onDisconnected() override;

private:
    static void* blockWriter(void* self);
    // The writer's work: burn the copied chunk and, for the last one,
    // finalise, verify and report.
    void writeBlock();
    void reportError(const char* message);
    void reportCompletion(const ImageHeader& installed);
    // The service manager's status line for the end of an install: the
    // final status text, and the installed version after a success.
    void reportInstallEnd(const std::string& status, const char* version);
    void joinWriter();

    std::unique_ptr<Updater> burner;
    // The fallback's size and kind were checked and fit: checked again at
    // every block 0 and until one check passed (a resumed install's first
    // block), not at each block, which the burn's own checks of what it
    // opened cover.
    bool fallbackFitted = false;
    MqttConnection& connection;
    // The copy of the chunk that the writer burns: one buffer, allocated by
    // the first accepted chunk and kept for the handler's life.
    std::unique_ptr<uint8_t[]> chunkCopy;
    pthread_t writerThread{};
    bool writerRunning = false;
    std::optional<ReleaseVersions> downgrade;
    ThreadStarter startThread;
    // Made before the first writer and destroyed after the last is joined.
    StatusLine statusLine;
    // The last block the writer burned of an install that has not ended; -1:
    // none. Told in the log when the daemon stops in the middle of one.
    std::atomic<int> lastBurned{-1};
};
