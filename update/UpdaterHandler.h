// SPDX-License-Identifier: MIT
// The chunk protocol: validates each chunk message, hands its block to a
// block writer thread that burns it, acknowledges it with its CRC-32, and
// after the last block publishes the final status.
//
// Threads: onMessage runs on the client library's callback thread. It
// checks the chunk, takes its checksum, joins the previous block's writer
// and hands the block to a new writer thread, then acknowledges; so one
// writer at a time runs writeBlock and what it calls (the burner,
// reportCompletion, reportInstallEnd). When no writer thread can be
// started, writeBlock runs on the callback thread itself, before the
// acknowledgement. onConnected runs on the callback thread, onDisconnected
// there or on the connection's reconnect timer's or owner's thread; both
// touch only the status line, which has its own lock.
// reportError is called from both sides at once: from the callback thread
// for a refused chunk, while the previous block's writer may still burn,
// and from the burning thread for a failed burn. That is safe because it
// touches no member but the connection, whose publish may be called from
// any thread, and syslog, which is thread-safe.
//
// The block: onMessage copies the accepted chunk's data, with the index
// and last flag it decoded, into a BlockJob and starts the writer with the
// job as its thread argument. The writer owns the job while it runs and
// returns it as its result, so the join hands it back; between blocks the
// handler keeps it as spareJob for the next chunk. One job serves the
// handler's life (a burn must not cost an allocation), and a writer reads
// its block only through its own argument, never through a member, so the
// next message, which may arrive while the writer burns, cannot reach it.
// There is no lock: the right to burner, fallbackFitted and downgrade also
// passes to the writer when it is started and comes back when onMessage (or
// the destructor) joins it, before the callback thread touches them again.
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
    // An accepted chunk on its way to the burn: its data and what its
    // header said, decoded once by onMessage.
    struct BlockJob {
        explicit BlockJob(UpdaterHandler& owner) : handler(owner) {}
        UpdaterHandler& handler;  // whose burner, status line and connection take it
        uint32_t index = 0;
        bool last = false;
        uint8_t data[kBlockSize];
    };

    // The block writer: one pthread at a time, for the stack size that
    // std::thread cannot set. It owns its job from handOver() until takeBack()
    // returns it. The handler joins it before each next block and in its
    // destructor; this destructor joins too, so that no path leaves it
    // running.
    class WriterThread {
    public:
        explicit WriterThread(ThreadStarter starter) : startThread(starter) {}
        ~WriterThread();
        WriterThread(const WriterThread&) = delete;
        WriterThread& operator=(const WriterThread&) = delete;

        // Starts a thread that burns job, and takes job from the caller.
        // False when no thread can be started: job is then still the
        // caller's, untouched.
        bool handOver(std::unique_ptr<BlockJob>& job);
        // Waits for the running thread, if any; its job, else null.
        std::unique_ptr<BlockJob> takeBack();

    private:
        static void* run(void* job);

        ThreadStarter startThread;
        pthread_t thread{};
        bool running = false;
    };

    // The burn of one block and, for the last one, the finalisation, the
    // verification and the report.
    void writeBlock(const BlockJob& job);
    // Logs the error and publishes its status; see the top for its threads.
    void reportError(const char* message);
    void reportCompletion(const ImageHeader& installed);
    // The service manager's status line for the end of an install: the
    // final status text, and the installed version after a success.
    void reportInstallEnd(const std::string& status, const char* version);
    // Joins the writer, if one runs, and keeps its job as the spare.
    void joinWriter();

    std::unique_ptr<Updater> burner;
    // The fallback's size and kind were checked and fit: checked again at
    // every block 0 and until one check passed (a resumed install's first
    // block), not at each block, which the burn's own checks of what it
    // opened cover.
    bool fallbackFitted = false;
    MqttConnection& connection;
    // The job between blocks, made by the first accepted chunk; null while
    // a writer owns it. Only the callback thread (or the destructor) holds it.
    std::unique_ptr<BlockJob> spareJob;
    std::optional<ReleaseVersions> downgrade;
    // Made before the first writer and destroyed after the last is joined.
    StatusLine statusLine;
    // The last block burned of an install that has not ended; -1: none.
    // Told in the log when the daemon stops in the middle of one.
    std::atomic<int> lastBurned{-1};
    // Declared last, so destroyed first: a writer uses the members above.
    WriterThread writer;
};
