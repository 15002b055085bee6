// SPDX-License-Identifier: MIT
#include "hostlib/HostMqttLink.h"

bool HostMqttLink::sendMessage(const std::string& topic, const std::vector<uint8_t>& payload) {
    return client.publish(topic, payload);
}

std::optional<HostMqttMessage> HostMqttLink::awaitMessage(Clock::time_point deadline) {
    // From the sender's own time to the clock's: the time not run since comes on top.
    return client.next(deadline == Clock::time_point::max() ? deadline : deadline + client.timeNotRun());
}
