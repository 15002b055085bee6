// SPDX-License-Identifier: MIT
// The sending side of the chunk protocol for tests: a peer on the broker
// that sends chunks and watches the acknowledgements, the status texts and
// the versions document.
#pragma once

#include "tests/support/Broker.h"

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class ChunkSender {
public:
    explicit ChunkSender(const std::string& id = "sender");

    // Waits until the daemon's subscription is in place: a bad chunk,
    // sent again and again, gets its error back. Then forgets everything.
    bool waitUntilServed(std::chrono::milliseconds timeout);

    void send(const std::vector<uint8_t>& message);
    void sendText(const std::string& topic, const std::string& text);
    void sendRaw(const std::string& topic, const std::vector<uint8_t>& bytes);

    // What arrived on the topic since the last forget().
    std::vector<Received> on(const std::string& topic);
    std::vector<std::string> statuses();
    bool waitForOn(const std::string& topic, size_t count, std::chrono::milliseconds timeout);
    // True when nothing arrives during the window.
    bool quiet(std::chrono::milliseconds window);
    void forget();
    // Everything since the last forget(), in order of arrival.
    std::vector<Received> all();

    // Sends blocks first..last of the image through the sender's own
    // install (Install), each once, the last one flagged last, every
    // acknowledgement checked against the block's CRC-32; returns the
    // final status, or the lines that say what went wrong.
    std::string install(const std::vector<uint8_t>& image, uint32_t first = 0, uint32_t last = 226);

private:
    MqttPeer peer;
    size_t seen = 0;
};

std::string text(const Received& r);

}  // namespace testing_support
