// SPDX-License-Identifier: MIT
#include "hostlib/HostMqttClient.h"

#include "bus/MqttClient.h"
#include "platform/mqtt/LocalAccount.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Completions kept for waitPublished() and subscribe(); older ones were
// never asked for.
constexpr size_t kKeptCompletions = 4096;
constexpr milliseconds kConnectRetryStep{50};
// The loop thread looks at its stop flag at least this often.
constexpr int kLoopStepMs = 100;
// After a lost link the loop waits this long before it connects again.
constexpr milliseconds kReconnectDelay{1000};
// How long a broker may take to answer the CONNECT that tells a takeover.
constexpr milliseconds kProbeTime{5000};
// A step of the loop thread that ends this much later than it should have
// counts as time the process did not run.
constexpr milliseconds kNotRunAfter{1000};

void initLibrary() {
    // Once per process and never undone: other clients may still be alive.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string libraryError(int rc, int savedErrno) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(savedErrno) : mosquitto_strerror(rc);
}

// Nothing listens yet (or the socket is not there yet): worth trying again.
bool brokerNotYetThere(int rc, int savedErrno) {
    return rc == MOSQ_ERR_ERRNO && (savedErrno == ECONNREFUSED || savedErrno == ENOENT || savedErrno == EAGAIN ||
                                    savedErrno == ETIMEDOUT || savedErrno == ECONNRESET);
}

// The broker's answer to a CONNECT as words: under MQTT 5 a reason code
// (0x86 "bad user name or password", 0x87 "not authorized"), else a
// CONNACK return code of MQTT 3.1.1.
std::string connackText(int code, bool mqtt5) {
    if (!mqtt5) return mosquitto_connack_string(code) + std::string(" (code ") + std::to_string(code) + ")";
    // "Not authorized" reads as part of the sentence it ends.
    std::string text = mosquitto_reason_string(code);
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text + " (reason code " + std::to_string(code) + ")";
}

}  // namespace

std::string HostMqttEndpoint::describe() const {
    return socketPath.empty() ? host + ":" + std::to_string(port) : "the socket " + socketPath;
}

// libmosquitto takes a Unix socket's path in place of the host, with port 0.
static const char* libraryHost(const HostMqttEndpoint& at) {
    return at.socketPath.empty() ? at.host.c_str() : at.socketPath.c_str();
}
static int libraryPort(const HostMqttEndpoint& at) { return at.socketPath.empty() ? at.port : 0; }

HostMqttClient::HostMqttClient(HostMqttSettings s) : settings(std::move(s)), topics(settings.subscriptions) {
    initLibrary();
    mosq = mosquitto_new(settings.clientId.empty() ? nullptr : settings.clientId.c_str(), true, this);
    if (mosq == nullptr) {
        setupError = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return;
    }
    if (settings.mqtt5) fail("MQTT 5", mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5));
    if (settings.endpoint.socketPath.empty())
        fail("TCP_NODELAY", mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1));
    if (!settings.user.empty())
        fail("credentials", mosquitto_username_pw_set(mosq, settings.user.c_str(), settings.password.c_str()));
    std::fill(settings.password.begin(), settings.password.end(), '\0');
    // Publishes from other threads only queue and wake the loop thread.
    fail("threads", mosquitto_threaded_set(mosq, true));
    // All callbacks before the loop runs: libmosquitto holds its callback
    // lock while it calls one.
    mosquitto_connect_callback_set(mosq, &HostMqttClient::onConnect);
    mosquitto_subscribe_callback_set(mosq, &HostMqttClient::onSubscribe);
    mosquitto_publish_v5_callback_set(mosq, &HostMqttClient::onPublish);
    mosquitto_disconnect_v5_callback_set(mosq, &HostMqttClient::onDisconnect);
    mosquitto_message_callback_set(mosq, &HostMqttClient::onMessage);
}

HostMqttClient::~HostMqttClient() {
    if (mosq == nullptr) return;
    if (network.joinable()) {
        // The flag ends the loop within a step even when the DISCONNECT
        // cannot go (no link at the moment).
        stopping.store(true);
        mosquitto_disconnect(mosq);
        network.join();
    }
    mosquitto_destroy(mosq);
}

void HostMqttClient::measureStep(Clock::time_point began, milliseconds expected) {
    // A step of the loop waits at most its time; one that ended a second
    // later than that did not run meanwhile.
    const auto late = std::chrono::duration_cast<milliseconds>(Clock::now() - began) - expected;
    if (late < kNotRunAfter) return;
    notRunMs += late.count();
    if (late >= std::chrono::seconds(settings.keepaliveSeconds)) {
        stopMs = late.count();
        if (up.load()) stoppedWhileUp = true;
    }
}

void HostMqttClient::runNetwork() {
    while (!stopping.load()) {
        const auto began = Clock::now();
        const int rc = mosquitto_loop(mosq, kLoopStepMs, 1);
        measureStep(began, milliseconds(kLoopStepMs));
        if (rc == MOSQ_ERR_SUCCESS) continue;
        if (up.load()) {
            // The link that was up is lost (not an attempt to make it anew).
            // A session taken over is never taken back: the other client
            // would lose it in turn. A client that was silent for longer
            // than its keepalive was dropped for that, whoever answers a
            // probe now.
            const bool over = settings.stayOffWhenTakenOver &&
                              (lostReason == MQTT_RC_SESSION_TAKEN_OVER ||
                               (!stoppedWhileUp.load() && takenOverWithoutAWord()));
            std::lock_guard<std::mutex> guard(lock);
            takenOver = takenOver || over;
            up = false;
            changed.notify_all();
        }
        // Wait, in steps that see a stop, then try again; a failed attempt
        // comes back here through the next loop call.
        const auto until = Clock::now() + kReconnectDelay;
        while (!stopping.load() && (takenOver.load() || Clock::now() < until)) {
            const auto slept = Clock::now();
            std::this_thread::sleep_for(milliseconds(kLoopStepMs));
            measureStep(slept, milliseconds(kLoopStepMs));
        }
        if (!stopping.load()) mosquitto_reconnect(mosq);
    }
}

bool HostMqttClient::takenOverWithoutAWord() {
    // An MQTT 5 broker may give the reason "session taken over"; mosquitto
    // 2.0.11 closes the old link without a word, as it closes every link
    // when it stops. A stopping broker answers no CONNECT after it has
    // closed the link, and one started anew listens on a socket file made
    // anew. So a broker that answers a CONNECT at once, on the socket file
    // of the lost link, dropped this client while it runs on: for another
    // client of its id (or for breaking its rules, where coming back would
    // not help either). The CONNECT is anonymous: without a user name it
    // cannot take over anybody's session (and over TCP a broker restarted
    // before it answers looks the same).
    if (!settings.endpoint.socketPath.empty() && connectedSocket.empty()) return false;
    mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
    if (probe == nullptr) return false;
    bool answered = false;
    mosquitto_user_data_set(probe, &answered);
    mosquitto_connect_callback_set(probe, [](mosquitto*, void* flag, int) { *static_cast<bool*>(flag) = true; });
    const auto deadline = Clock::now() + kProbeTime;
    if (mosquitto_connect(probe, libraryHost(settings.endpoint), libraryPort(settings.endpoint),
                          settings.keepaliveSeconds) == MOSQ_ERR_SUCCESS) {
        while (!answered && !stopping.load() && Clock::now() < deadline &&
               mosquitto_loop(probe, kLoopStepMs, 1) == MOSQ_ERR_SUCCESS) {
        }
    }
    mosquitto_destroy(probe);
    // Looked at after the answer: a file still the old one then was the
    // old one when the broker answered.
    return answered && socketFileIdentity() == connectedSocket;
}

std::string HostMqttClient::socketFileIdentity() const {
    struct stat file {};
    if (settings.endpoint.socketPath.empty() || ::stat(settings.endpoint.socketPath.c_str(), &file) != 0) return "";
    // A new file may get the inode number of a removed one, but not its change time too.
    return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino) + ":" + std::to_string(file.st_ctim.tv_sec) +
           "." + std::to_string(file.st_ctim.tv_nsec);
}

void HostMqttClient::fail(const char* what, int rc) {
    if (rc != MOSQ_ERR_SUCCESS && setupError.empty())
        setupError = std::string("cannot set up the MQTT client (") + what + "): " + mosquitto_strerror(rc);
}

HostMqttConnectResult HostMqttClient::connect(milliseconds timeout, const std::function<void()>& stillWaiting,
                                              milliseconds stillWaitingAfter) {
    HostMqttConnectResult result;
    if (!setupError.empty()) {
        result.error = setupError;
        return result;
    }
    if (looping) {
        result.error = "already connected";
        return result;
    }
    const HostMqttEndpoint& at = settings.endpoint;
    const char* host = libraryHost(at);
    const int port = libraryPort(at);
    const auto started = Clock::now();
    const auto deadline = started + timeout;
    // Calls stillWaiting once, when its time has come.
    auto noticeAt = stillWaiting ? started + stillWaitingAfter : Clock::time_point::max();
    const auto notice = [&] {
        if (Clock::now() < noticeAt) return;
        noticeAt = Clock::time_point::max();
        stillWaiting();
    };
    for (;;) {
        if (interrupted) {
            result.outcome = HostMqttConnectResult::Outcome::Interrupted;
            result.error = "interrupted";
            return result;
        }
        errno = 0;
        const int rc = mosquitto_connect(mosq, host, port, settings.keepaliveSeconds);
        const int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) break;
        // Over TCP a refusal means nothing listens on the port; a broker
        // that starts makes its Unix socket before it listens.
        if (!brokerNotYetThere(rc, savedErrno) || (!settings.retryRefused && savedErrno == ECONNREFUSED)) {
            result.error = "cannot connect to " + at.describe() + ": " + libraryError(rc, savedErrno);
            return result;
        }
        const auto now = Clock::now();
        notice();
        if (now >= deadline) {
            result.outcome = HostMqttConnectResult::Outcome::NoAnswer;
            result.error = "no broker answered at " + at.describe();
            return result;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kConnectRetryStep, deadline - now));
    }
    try {
        network = std::thread(&HostMqttClient::runNetwork, this);
    } catch (const std::system_error& e) {
        result.error = std::string("cannot start the MQTT client's thread: ") + e.what();
        return result;
    }
    looping = true;

    std::unique_lock<std::mutex> guard(lock);
    const auto done = [this] {
        return connack > 0 || (connack == 0 && connectSubscribed) || takenOver || interrupted;
    };
    // A connection that fails by the deadline has waited long enough for
    // the notice too, whatever the scheduler made of the waits.
    while (!changed.wait_until(guard, std::min(deadline, noticeAt), done)) {
        guard.unlock();
        notice();
        guard.lock();
        if (Clock::now() >= deadline) break;
    }
    result.connack = connack;
    if (takenOver) {
        result.outcome = HostMqttConnectResult::Outcome::TakenOver;
        result.error = "another client took over the session";
    } else if (interrupted) {
        result.outcome = HostMqttConnectResult::Outcome::Interrupted;
        result.error = "interrupted";
    } else if (connack == 0 && connectSubscribed) {
        result.outcome = HostMqttConnectResult::Outcome::Connected;
    } else if (connack > 0) {
        result.outcome = HostMqttConnectResult::Outcome::Refused;
        result.error = "the broker refused the connection: " + connackText(connack, settings.mqtt5);
    } else if (connack == 0) {
        result.error = "the broker did not confirm the subscriptions";
    } else {
        result.outcome = HostMqttConnectResult::Outcome::NoAnswer;
        result.error = "no broker answered at " + at.describe();
    }
    return result;
}

bool HostMqttClient::subscribe(const std::string& topic, milliseconds timeout) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (std::find(topics.begin(), topics.end(), topic) == topics.end()) topics.push_back(topic);
    }
    if (mosq == nullptr) return false;
    if (!looping) return true;
    int mid = 0;
    if (mosquitto_subscribe(mosq, &mid, topic.c_str(), settings.subscribeQos) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] {
        const auto it = std::find(subscribedMids.begin(), subscribedMids.end(), mid);
        if (it == subscribedMids.end()) return false;
        subscribedMids.erase(it);
        return true;
    });
}

bool HostMqttClient::publish(const std::string& topic, const void* data, size_t size, int qos, int* mid,
                             bool retain) {
    if (mosq == nullptr || size > size_t(INT32_MAX)) return false;
    return mosquitto_publish(mosq, mid, topic.c_str(), int(size), data, qos, retain) == MOSQ_ERR_SUCCESS;
}

bool HostMqttClient::publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos, int* mid) {
    return publish(topic, payload.data(), payload.size(), qos, mid);
}

bool HostMqttClient::publishText(const std::string& topic, const std::string& text, int qos, int* mid) {
    return publish(topic, text.data(), text.size(), qos, mid);
}

std::optional<int> HostMqttClient::waitPublished(int mid, milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    std::optional<int> reason;
    changed.wait_for(guard, timeout, [&] {
        const auto it = std::find_if(published.begin(), published.end(),
                                     [mid](const std::pair<int, int>& p) { return p.first == mid; });
        if (it == published.end()) return false;
        reason = it->second;
        published.erase(it);
        return true;
    });
    return reason;
}

std::optional<HostMqttMessage> HostMqttClient::next(Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_until(guard, deadline, [this] { return !inbox.empty() || takenOver || interrupted; }) ||
        takenOver || interrupted)
        return std::nullopt;
    HostMqttMessage message = std::move(inbox.front());
    inbox.pop_front();
    return message;
}

void HostMqttClient::drop() {
    std::lock_guard<std::mutex> guard(lock);
    inbox.clear();
}

void HostMqttClient::interrupt() {
    // Set under the lock, so that no waiter checks it and then misses the wake-up.
    std::lock_guard<std::mutex> guard(lock);
    interrupted = true;
    changed.notify_all();
}

void HostMqttClient::onConnect(mosquitto* m, void* self, int rc) {
    auto* client = static_cast<HostMqttClient*>(self);
    std::vector<std::string> wanted;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        wanted = client->topics;
    }
    // The SUBACK comes on this thread, so after this callback has recorded the mid.
    int mid = -1;
    bool subscribed = wanted.empty();
    if (rc == 0 && !wanted.empty()) {
        std::vector<char*> list;
        for (auto& topic : wanted) list.push_back(&topic[0]);
        if (mosquitto_subscribe_multiple(m, &mid, int(list.size()), list.data(), client->settings.subscribeQos, 0,
                                         nullptr) != MOSQ_ERR_SUCCESS)
            mid = -1;
    }
    if (rc == 0) {
        client->lostReason = 0;
        client->stoppedWhileUp = false;
        client->connectedSocket = client->socketFileIdentity();
    }
    std::lock_guard<std::mutex> guard(client->lock);
    client->connack = rc;
    client->connectSubscribeMid = mid;
    client->connectSubscribed = rc == 0 && subscribed;
    if (rc == 0) {
        // On the loop thread, like onMessage: every message after this is tagged with the new number.
        ++client->sessions;
        client->up = true;
    }
    client->changed.notify_all();
}

void HostMqttClient::onSubscribe(mosquitto*, void* self, int mid, int, const int*) {
    auto* client = static_cast<HostMqttClient*>(self);
    std::lock_guard<std::mutex> guard(client->lock);
    if (mid == client->connectSubscribeMid) {
        client->connectSubscribed = true;
    } else {
        client->subscribedMids.push_back(mid);
        if (client->subscribedMids.size() > kKeptCompletions) client->subscribedMids.pop_front();
    }
    client->changed.notify_all();
}

void HostMqttClient::onPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*) {
    auto* client = static_cast<HostMqttClient*>(self);
    std::lock_guard<std::mutex> guard(client->lock);
    client->published.emplace_back(mid, reason);
    if (client->published.size() > kKeptCompletions) client->published.pop_front();
    client->changed.notify_all();
}

void HostMqttClient::onDisconnect(mosquitto*, void* self, int reason, const mqtt5__property*) {
    // reason is the broker's MQTT 5 reason code when it sent a DISCONNECT,
    // else one of the library's own error numbers, all far below 0x80.
    static_cast<HostMqttClient*>(self)->lostReason = reason;
}

void HostMqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* client = static_cast<HostMqttClient*>(self);
    const auto* bytes = static_cast<const uint8_t*>(m->payload);
    const size_t length = m->payloadlen > 0 ? size_t(m->payloadlen) : 0;
    if (client->settings.handler) {
        client->settings.handler(m->topic, bytes, length);
        return;
    }
    std::lock_guard<std::mutex> guard(client->lock);
    client->inbox.push_back({m->topic, std::vector<uint8_t>(bytes, bytes + length), client->sessions.load()});
    client->changed.notify_all();
}

std::optional<HostMqttCredentials> localAccountCredentials(const std::string& identity, const std::string& keyDir,
                                                           std::string* why) {
    char user[kMqttCredentialSize] = {};
    SecretBuffer<kMqttCredentialSize> password;
    std::optional<HostMqttCredentials> credentials;
    if (buildLocalAccountCredentials(keyDir.c_str(), identity.c_str(), kMqttAccountSuffix, user, password.chars(),
                                     why) != 0)
        credentials = HostMqttCredentials{user, password.chars()};
    return credentials;
}
