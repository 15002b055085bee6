// SPDX-License-Identifier: MIT
// A client library that talks to no broker: it records what is published
// and subscribed, for fuzz targets and unit tests that want to see it. The
// daemon and the end-to-end tests always link the one on libmosquitto.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordedPublication {
    std::string topic;
    std::vector<uint8_t> payload;
    int qos;
    bool retained;
    bool raw;  // through MqttPublishRaw
};

// What was published since the last call, in order; thread-safe.
std::vector<RecordedPublication> takeRecordedPublications();
