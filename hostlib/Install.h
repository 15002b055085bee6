// SPDX-License-Identifier: MIT
// The sender's install: chunk by chunk, stop-and-wait, each
// acknowledgement checked against the block's CRC-32, over a link to the
// broker, the way the device's sending service does it.
//
// Two senders under one identity share one session of the broker, which
// keeps the one that connected last. The other stops and never takes the
// session back. An outcome counts as this sender's own only when it came on
// the connection that carried its block 0 and, after that, its last chunk:
// nobody else can send a chunk on that connection meanwhile.
//
// Threads: one; the link, the output and caughtSignal are called from it.
#pragma once

#include "hostlib/HostMqttClient.h"
#include "hostlib/SendLink.h"
#include "hostlib/SendOutput.h"
#include "update/ImageHeader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct InstallSettings {
    HostMqttEndpoint broker;  // where the link goes: for the messages
    // Resume here: block 0 goes first all the same, then from (or 1) to last.
    uint32_t from = 0;
    uint32_t last = kBlockCount - 1;
    // Block 0 first, and again first on every new connection, and the
    // outcome only from the connection that carried it. Off: exactly from
    // to last, for a test that sends a part of an image.
    bool block0First = true;
    int retrySeconds = 20;  // a block is given up after this long
    int ackWaitMs = 1000;   // a block goes again after this long without acknowledgement
    int statusSeconds = 60;  // the wait for the final status
    // The last chunk goes again when no final status came within this time.
    std::chrono::seconds lastChunkResend{15};
    int keepaliveSeconds = 30;  // the link's, for the note on a long stop
    bool quiet = false;         // the Restart line scripts have always seen
};

// After this long without progress the sender says what it waits for.
constexpr std::chrono::seconds kStillWaitingAfter{2};

// The blocks in the order they go first.
std::vector<uint32_t> sendOrder(const InstallSettings& settings);

class Install {
public:
    // caughtSignal: the first SIGINT or SIGTERM that came, or 0. image is
    // kImageSize bytes.
    Install(SendLink& link, const InstallSettings& settings, const std::vector<uint8_t>& image, SendOutput& out,
            std::function<int()> caughtSignal);

    // The exit status: kSendSuccess, kSendRestart, kSendFailed, or
    // exitStatusOf() the signal; the outcome is printed on out.
    int run();

    // The device's final status that ended the install; empty when none did.
    const std::string& finalStatus() const { return status; }

private:
    const uint8_t* block(uint32_t index) const { return &image[size_t(index) * kBlockSize]; }
    bool publishChunk(uint32_t index, bool isLast);
    uint32_t resumeBlock() const;
    bool nothingSent() const;
    std::string resumeHint(uint32_t failed) const;
    void madeProgress();
    std::optional<int> stopped();
    struct Received {
        std::optional<HostMqttMessage> message;
        std::optional<int> stop;
    };
    Received receive(SendLink::Clock::time_point deadline, const std::string& waitingFor);
    int noAnswer(uint32_t index, const std::string& what);
    int sendBlock0OnThisConnection(uint32_t index);
    int sendPreviousAgain();
    int sendAcknowledged(uint32_t index, bool catchUp = true);
    int sendLast(uint32_t index);
    int outcome(const std::string& finalStatus, const std::vector<std::string>& documents);

    SendLink& link;
    const InstallSettings options;
    const std::vector<uint8_t>& image;
    SendOutput& out;
    std::function<int()> caughtSignal;
    std::vector<uint32_t> order;  // see sendOrder()
    size_t position = 0;          // in order: the block being sent
    std::optional<uint32_t> acknowledged;  // the last block acknowledged
    uint32_t block0Session = 0;   // the connection block 0 was last sent and acknowledged on
    std::chrono::steady_clock::time_point started;  // on the clock, for the outcome's time
    SendLink::Clock::time_point lastProgress;       // on the sender's own time
    bool noticed = false;  // said what it waits for since the last progress
    bool lastChunkSent = false;
    std::string status;
};
