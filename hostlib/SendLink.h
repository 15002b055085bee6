// SPDX-License-Identifier: MIT
// What an install needs of its link to the broker. The real one is the
// host side's MQTT client (HostMqttLink); a test gives a fake of its own,
// which answers as a device would and keeps the time itself.
//
// Time: sendTime() is the sender's own time, which every deadline of the
// install counts, and awaitMessage() takes its deadline on that clock.
//
// Threads: an install calls its link from its own thread alone.
#pragma once

#include "hostlib/HostMqttClient.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class SendLink {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~SendLink() = default;

    // Hands a message over; false when it could not go (no connection at
    // this moment).
    virtual bool sendMessage(const std::string& topic, const std::vector<uint8_t>& payload) = 0;
    // The oldest message received, waiting for one until deadline; nothing
    // when the wait ran out or the link stopped waiting (taken over, interrupted).
    virtual std::optional<HostMqttMessage> awaitMessage(Clock::time_point deadline) = 0;
    // The sender's own time.
    virtual Clock::time_point sendTime() const = 0;
    // The number of the current connection (see HostMqttClient::session()).
    virtual uint32_t session() const = 0;
    // Connected at this moment.
    virtual bool linkUp() const = 0;
    // Another client took the session over, for good.
    virtual bool sessionTakenOver() const = 0;
    // A time this process did not run, longer than the keepalive, not told before (or 0).
    virtual std::chrono::milliseconds takeStop() = 0;
};
