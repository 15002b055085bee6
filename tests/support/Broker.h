// SPDX-License-Identifier: MIT
// A real mosquitto on 127.0.0.1:1883 for tests that run in a network
// namespace of their own (tests/run-isolated.sh), and a peer client.
#pragma once

#include "hostlib/HostMqttClient.h"
#include "tests/support/Testing.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <memory>
#include <vector>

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
    uint32_t session = 0;  // the connection it came on (see HostMqttClient::session())
};

// A client of the test's own on 127.0.0.1:1883 that keeps everything it
// receives, in order.
class MqttPeer {
public:
    // Connects at once; connackCode() tells how that went.
    MqttPeer(const std::string& id, const std::string& user = "", const std::string& password = "");
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // The broker's CONNACK code (0 accepted), or -1 when none came in time.
    int connackCode() const { return connack; }
    // Subscribes and waits for the broker's SUBACK, so the subscription is
    // in place when this returns; throws when none comes.
    void subscribe(const std::string& topic);
    // False when the library refused it (no connection at the moment, as
    // while a test restarts the broker).
    bool publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos = 0);
    bool publish(const std::string& topic, const std::string& text, int qos = 0);
    std::vector<Received> received();
    // The message of that number in order of arrival (there must be one).
    Received receivedAt(size_t index);
    size_t receivedCount();
    bool waitForCount(size_t count, std::chrono::milliseconds timeout);
    uint32_t session() const { return client->session(); }
    bool linkUp() const { return client->linkUp(); }

private:
    void keep(const char* topic, const uint8_t* payload, size_t length);

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> messages;
    std::unique_ptr<HostMqttClient> client;  // last: it stops delivering before the inbox goes
    int connack = -1;
};

}  // namespace testing_support
