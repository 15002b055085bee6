// SPDX-License-Identifier: MIT
// A real mosquitto on 127.0.0.1:1883 for tests that run in a network
// namespace of their own (tests/run-isolated.sh), and a peer client.
#pragma once

#include "tests/support/Testing.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testing_support {

// The broker's Unix socket (the build setting); empty: TCP only.
constexpr char kBrokerSocket[] = UPDATER_MQTT_SOCKET;

// Listens on 127.0.0.1:1883 and, when the build has one, on kBrokerSocket.
class Broker {
public:
    // passwordFile empty: anonymous clients allowed.
    explicit Broker(std::string folder, std::string passwordFile = "");
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts mosquitto and waits until it accepts connections.
    void start();
    // Stops it (SIGTERM) and waits for it to end.
    void stop();

private:
    std::string conf;
    pid_t pid = -1;
};

struct Received {
    std::string topic;
    std::vector<uint8_t> payload;
};

// A client of the test's own, on libmosquitto's threaded loop.
class MqttPeer {
public:
    MqttPeer(const std::string& id, const std::string& user = "", const std::string& password = "");
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // The broker's CONNACK code (0 accepted), or -1 when none came in time.
    int connackCode(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void subscribe(const std::string& topic);
    void publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos = 0);
    void publish(const std::string& topic, const std::string& text, int qos = 0);
    std::vector<Received> received();
    size_t receivedCount();
    bool waitForCount(size_t count, std::chrono::milliseconds timeout);

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    mosquitto* mosq;
    std::mutex lock;
    std::condition_variable changed;
    int connack = -1;
    int probes = 0;  // our own round trips, kept out of messages
    std::vector<Received> messages;
};

}  // namespace testing_support
