// SPDX-License-Identifier: MIT
#include "platform/mqtt/RecordingMqttClient.h"

#include "bus/MqttClient.h"

#include <cstring>
#include <mutex>

namespace {
// Stands in for the MQTT client with an in-memory log: both publish functions go through record,
// which appends a copy of topic and payload, and takeRecordedPublications empties it. One mutex
// guards the log and the exists flag. Contexts are ignored, so closing any one of them makes
// MqttClientExists return 0 for all.
std::mutex lock;
std::vector<RecordedPublication> publications;
bool clientExists = false;

void record(const char* topic, const void* bytes, size_t length, int qos, bool retained, bool raw) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::lock_guard<std::mutex> guard(lock);
    publications.push_back({topic != nullptr ? topic : "", std::vector<uint8_t>(p, p + length), qos, retained, raw});
}
}  // namespace

std::vector<RecordedPublication> takeRecordedPublications() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<RecordedPublication> taken;
    // Swapping under the lock hands the log over and clears it in one step, so a publication made
    // meanwhile lands in the next call's result.
    taken.swap(publications);
    return taken;
}

// No network: a client "exists" from Init to Close and never calls back.
int InitMqttClient(MqttContext*, const char*, int, const char*, const char*, const char*, MqttCallback, MqttCallback,
                   MqttCallback, MqttCallback, MqttCallback, MqttCallback, MqttCallback) {
    std::lock_guard<std::mutex> guard(lock);
    clientExists = true;
    return 1;
}

int MqttClientExists(MqttContext*) {
    std::lock_guard<std::mutex> guard(lock);
    return clientExists;
}

int CloseMqttClient(MqttContext*) {
    std::lock_guard<std::mutex> guard(lock);
    clientExists = false;
    return 1;
}

int MqttSubscribe(MqttContext*, int, int, const char* const*) { return 1; }

int MqttPublish(MqttContext*, int qos, const void*, const char* topic, const char* text) {
    // A null text becomes an empty payload: strlen is not called, and the length 0 keeps record
    // from reading through the pointer.
    record(topic, text, text != nullptr ? std::strlen(text) : 0, qos, false, false);
    return 1;
}

int MqttPublishRaw(MqttContext*, int qos, int retain, const char* topic, const void* bytes, uint32_t length) {
    record(topic, bytes, length, qos, retain != 0, true);
    return 1;
}
