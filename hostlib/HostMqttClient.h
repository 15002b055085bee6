// SPDX-License-Identifier: MIT
// The MQTT client of the host side (the tools, the bench, the test
// programs) on libmosquitto's threaded loop. It owns the libmosquitto
// handle, checks every result of the library, connects to the broker's Unix
// socket or to TCP and waits for the CONNACK, subscribes its topics again on
// every connection (the loop thread reconnects by itself), and delivers
// messages either to an inbox read with a deadline or to a handler on the
// loop thread.
//
// Threads: connect(), subscribe(), publish(), waitPublished(), next(),
// drop(), interrupt() and the state queries may be called from any thread,
// publish() also from the handler. The handler runs on the loop thread and
// must not call the others. The loop thread is the client's own, not
// libmosquitto's: its loop_forever can miss a disconnect that comes while
// it reconnects and then never end.
//
// A broker keeps one session per client id. With stayOffWhenTakenOver, a
// client whose session another client has taken over stays disconnected for
// good, so that two clients of one id never push each other off in turn;
// any other loss is reconnected (see takenOverWithoutAWord()).
#pragma once

#include "platform/posix/Secret.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

struct HostMqttMessage {
    std::string topic;
    std::vector<uint8_t> payload;
    uint32_t session = 0;  // the connection it came on: HostMqttClient::session() then
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// Where the broker listens: its Unix socket when socketPath is set, else TCP.
struct HostMqttEndpoint {
    std::string socketPath;
    std::string host = "127.0.0.1";
    int port = 1883;
    // "the socket PATH" or "HOST:PORT", for messages.
    std::string describe() const;
};

struct HostMqttSettings {
    std::string clientId;  // empty: the broker names the client
    HostMqttEndpoint endpoint;
    std::string user;  // empty: no credentials
    std::string password;
    std::vector<std::string> subscriptions;  // subscribed on every connection
    int subscribeQos = 1;
    bool mqtt5 = false;  // MQTT 5: publish() learns the broker's reason codes
    // Another client of the same id took the session over: stay
    // disconnected instead of taking it back.
    bool stayOffWhenTakenOver = false;
    int keepaliveSeconds = 30;
    // A refused connection (nothing listens) is tried again until the
    // timeout, for a broker that is starting. Off: it fails at once, for a
    // TCP port where nothing is expected to start.
    bool retryRefused = true;
    // Set: every message goes here, on the loop thread, instead of the inbox.
    std::function<void(const char* topic, const uint8_t* payload, size_t length)> handler;
};

struct HostMqttConnectResult {
    enum class Outcome { Connected, Refused, NoAnswer, TakenOver, Interrupted, Failed };
    Outcome outcome = Outcome::Failed;
    int connack = -1;   // the broker's CONNACK code when it answered
    std::string error;  // what went wrong, for a message
    explicit operator bool() const { return outcome == Outcome::Connected; }
};

class HostMqttClient {
public:
    explicit HostMqttClient(HostMqttSettings settings);
    ~HostMqttClient();
    HostMqttClient(const HostMqttClient&) = delete;
    HostMqttClient& operator=(const HostMqttClient&) = delete;

    // Connects, trying again while nothing listens yet, and waits for the
    // CONNACK and for the first subscription's SUBACK, all within timeout.
    // stillWaiting, when set, is called once (on the caller's thread) when
    // the connection is not made after the first stillWaitingAfter.
    [[nodiscard]] HostMqttConnectResult connect(std::chrono::milliseconds timeout,
                                                const std::function<void()>& stillWaiting = {},
                                                std::chrono::milliseconds stillWaitingAfter = std::chrono::seconds(2));

    // Adds a subscription (kept for later connections too) and waits for
    // its SUBACK. Before connect() it is only recorded, for connect() to make.
    [[nodiscard]] bool subscribe(const std::string& topic, std::chrono::milliseconds timeout);

    // Hands a message to the library; false when it refused (no connection,
    // too large, ...). mid, when given, receives the message id for waitPublished().
    // Retained messages are only for tests of what a receiver makes of them.
    [[nodiscard]] bool publish(const std::string& topic, const void* data, size_t size, int qos = 0,
                               int* mid = nullptr, bool retain = false);
    [[nodiscard]] bool publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos = 0,
                               int* mid = nullptr);
    [[nodiscard]] bool publishText(const std::string& topic, const std::string& text, int qos = 0,
                                   int* mid = nullptr);
    // Waits until the message mid has gone (QoS 0) or the broker has
    // acknowledged it (QoS 1, 2); its MQTT 5 reason code (0 under MQTT 3.1.1),
    // or nothing by the timeout.
    std::optional<int> waitPublished(int mid, std::chrono::milliseconds timeout);

    // The oldest message of the inbox, waiting for one until the deadline;
    // nothing at once when the session was taken over or the client
    // interrupted.
    std::optional<HostMqttMessage> next(std::chrono::steady_clock::time_point deadline);
    // Empties the inbox.
    void drop();

    // Ends every wait of connect() and next(), now and later (for a signal).
    void interrupt();
    // With stayOffWhenTakenOver: another client took the session over, and
    // the link is gone for good.
    bool sessionTakenOver() const { return takenOver.load(); }
    // The number of the current connection: 1 after the first CONNACK, one
    // more after each reconnection. Nothing another client of the same id
    // did can fall between two messages of one connection.
    uint32_t session() const { return sessions.load(); }
    // Connected: from a CONNACK until a lost link has been dealt with (the
    // reconnection waits; the takeover is decided).
    bool linkUp() const { return up.load(); }
    // The time this process did not run (stopped, or starved) as the loop
    // thread's own clock shows it: a step that took far longer than it
    // waits. All of it since the client was made, and the latest such gap
    // not yet claimed by takeStop() when it was longer than the keepalive,
    // after which a lost link is never taken for a takeover: the broker
    // dropped this client for its silence.
    std::chrono::milliseconds timeNotRun() const { return std::chrono::milliseconds(notRunMs.load()); }
    std::chrono::milliseconds takeStop() { return std::chrono::milliseconds(stopMs.exchange(0)); }

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);
    static void onDisconnect(mosquitto*, void* self, int reason, const mqtt5__property*);
    // After a link lost without a reason code: whether the broker dropped
    // this client for another one of its id.
    bool takenOverWithoutAWord();
    // What tells the broker's socket file from one made anew (empty over
    // TCP or when it is not there).
    std::string socketFileIdentity() const;
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    void fail(const char* what, int rc);
    // The loop thread: serves the link and makes it anew after a loss
    // (unless the session was taken over) until stopping is set.
    void runNetwork();
    // A step of the loop thread that was meant to take at most expected
    // and ended at now: records the time it did not run.
    void measureStep(std::chrono::steady_clock::time_point began, std::chrono::milliseconds expected);

    HostMqttSettings settings;
    mosquitto* mosq = nullptr;
    std::atomic<bool> looping{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> takenOver{false};
    std::atomic<bool> interrupted{false};
    std::atomic<uint32_t> sessions{0};
    std::atomic<bool> up{false};
    std::atomic<int> lostReason{0};  // onDisconnect's reason for the latest loss
    std::atomic<int64_t> notRunMs{0};  // see timeNotRun()
    std::atomic<int64_t> stopMs{0};    // see takeStop()
    std::atomic<bool> stoppedWhileUp{false};  // a gap past the keepalive since the latest CONNACK
    std::string connectedSocket;     // socketFileIdentity() at the latest CONNACK; the loop thread's
    std::thread network;
    std::string setupError;  // a call of the set-up that failed

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> topics;      // the subscriptions, renewed on every connection
    int connack = -1;                     // of the latest CONNACK
    int connectSubscribeMid = -1;         // the subscription sent on the latest connection
    bool connectSubscribed = false;       // ...and acknowledged
    std::deque<int> subscribedMids;                 // SUBACKs not yet claimed by subscribe()
    std::deque<std::pair<int, int>> published;      // (mid, reason code), not yet claimed
    std::deque<HostMqttMessage> inbox;
};

// The user name and password of a local identity, derived from its account
// key in keyDir; nothing when the key cannot be read.
struct HostMqttCredentials {
    std::string user;
    std::string password;
    // Every copy wipes its password when it goes.
    ~HostMqttCredentials() { wipeSecret(password); }
};
// Nothing when the identity's key file cannot be used; why (when given) then
// names the file and the reason (the errno's text where a call failed).
std::optional<HostMqttCredentials> localAccountCredentials(const std::string& identity, const std::string& keyDir,
                                                           std::string* why = nullptr);
