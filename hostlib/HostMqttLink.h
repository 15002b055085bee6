// SPDX-License-Identifier: MIT
// The install's link over the host side's MQTT client. The sender's own
// time is the clock without the time this process did not run (stopped by
// Ctrl-Z or a debugger, or starved), which no deadline of the device's
// counts.
//
// Threads: as SendLink; the client serves other threads as it always does.
#pragma once

#include "hostlib/HostMqttClient.h"
#include "hostlib/SendLink.h"

class HostMqttLink final : public SendLink {
public:
    explicit HostMqttLink(HostMqttClient& mqtt) : client(mqtt) {}

    bool sendMessage(const std::string& topic, const std::vector<uint8_t>& payload) override;
    std::optional<HostMqttMessage> awaitMessage(Clock::time_point deadline) override;
    Clock::time_point sendTime() const override { return Clock::now() - client.timeNotRun(); }
    uint32_t session() const override { return client.session(); }
    bool linkUp() const override { return client.linkUp(); }
    bool sessionTakenOver() const override { return client.sessionTakenOver(); }
    std::chrono::milliseconds takeStop() override { return client.takeStop(); }

private:
    HostMqttClient& client;
};
