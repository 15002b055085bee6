// SPDX-License-Identifier: MIT
#include "bus/MqttConnection.h"

#include "platform/posix/Secret.h"

#include <algorithm>
#include <cstring>
#include <syslog.h>

namespace {
// The device's services meet the broker on its Unix socket, in a folder
// only they may enter (the build setting UPDATER_MQTT_SOCKET). Not on
// 127.0.0.1:1883 unless the setting is empty: any local user may bind a port
// above 1024 while the broker is down, and would receive our password.
constexpr char kBrokerSocket[] = UPDATER_MQTT_SOCKET;
constexpr bool kOnSocket = kBrokerSocket[0] != '\0';
constexpr const char* kBrokerHost = kOnSocket ? kBrokerSocket : "127.0.0.1";
// Port 0 tells the client library that the host is a socket's path.
constexpr int kBrokerPort = kOnSocket ? 0 : 1883;

MqttConnection* connectionOf(MqttContext* context) { return reinterpret_cast<MqttConnection*>(context->connection); }
}  // namespace

MqttConnection::MqttConnection()
    : context{0, reinterpret_cast<uintptr_t>(this), 0},
      clientId{},
      reconnectTimer(std::make_unique<SingleShotTimer>(kPausePeriodMs, &MqttConnection::onReconnectTimer, this)) {}

MqttConnection::~MqttConnection() {
    {
        std::lock_guard<std::mutex> lock(lifecycleLock);
        closing.store(true);
        CloseMqttClient(&context);
    }
    reconnectTimer.reset();
    std::lock_guard<std::mutex> lock(registryLock);
    handlers.clear();
}

void MqttConnection::setClientId(const char* id) {
    {
        std::lock_guard<std::mutex> lock(idLock);
        std::strncpy(clientId, id != nullptr ? id : "", sizeof clientId - 1);
        clientId[sizeof clientId - 1] = '\0';
        if (closing.load() || clientId[0] == '\0') return;
    }
    connect();
}

void MqttConnection::addHandler(MqttHandler* handler) {
    std::lock_guard<std::mutex> lock(registryLock);
    handlers.insert(handler);
}

void MqttConnection::removeHandler(MqttHandler* handler) {
    std::unique_lock<std::mutex> lock(registryLock);
    handlers.erase(handler);
    walksDone.wait(lock, [this] { return activeWalks == 0; });
}

int MqttConnection::publish(const char* topic, const char* text) {
    return MqttPublish(&context, 1, nullptr, topic, text);
}

int MqttConnection::publishRaw(const char* topic, const uint8_t* bytes, uint32_t length) {
    return MqttPublishRaw(&context, 0, 0, topic, bytes, length);
}

std::vector<const char*> MqttConnection::subscriptionList(const std::vector<MqttHandler*>& registry) {
    std::vector<const char*> list;
    for (const MqttHandler* handler : registry)
        for (const char* topic : handler->topics())
            if (topic != nullptr && std::find(list.begin(), list.end(), topic) == list.end()) list.push_back(topic);
    return list;
}

template <typename Visit> void MqttConnection::forEachHandler(Visit visit) {
    std::vector<MqttHandler*> snapshot;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        snapshot.assign(handlers.begin(), handlers.end());
        ++activeWalks;
    }
    visit(snapshot);
    std::lock_guard<std::mutex> lock(registryLock);
    if (--activeWalks == 0) walksDone.notify_all();
}

void MqttConnection::armReconnect(uint32_t periodMs) {
    reconnectTimer->setPeriod(periodMs);
    reconnectTimer->start();
}

void MqttConnection::connect() {
    char id[sizeof clientId];
    {
        std::lock_guard<std::mutex> lock(idLock);
        std::memcpy(id, clientId, sizeof id);
    }
    char user[kMqttCredentialSize] = {};
    // Wiped when it goes, on every path.
    SecretBuffer<kMqttCredentialSize> password;
    if (BuildMqttLocalAccountCredentials(id, kMqttAccountSuffix, user, password.chars()) != 0) {
        InitMqttClient(&context, kBrokerHost, kBrokerPort, id, user, password.chars(), &onNothing, &onLinkEvent,
                       &OnConnect, &onTrouble, &onNothing, &onNothing, &onMessage);
    } else if (!closing.load()) {
        armReconnect(kRetryPeriodMs);
        tellDisconnected();
    }
}

void MqttConnection::tellDisconnected() {
    forEachHandler([](const std::vector<MqttHandler*>& registry) {
        for (MqttHandler* handler : registry) handler->onDisconnected();
    });
}

void MqttConnection::onLinkEvent(MqttContext* context, const void*) {
    connectionOf(context)->forEachHandler([](const std::vector<MqttHandler*>& registry) {
        for (MqttHandler* handler : registry) handler->onLinkEvent();
    });
}

void MqttConnection::OnConnect(MqttContext* context, const void*) {
    syslog(LOG_INFO, "[I] OnConnect");
    connectionOf(context)->forEachHandler([context](const std::vector<MqttHandler*>& registry) {
        const std::vector<const char*> topics = subscriptionList(registry);
        MqttSubscribe(context, 0, int(topics.size()), topics.empty() ? nullptr : topics.data());
        for (MqttHandler* handler : registry) handler->onConnected();
    });
}

void MqttConnection::onTrouble(MqttContext* context, const void*) {
    MqttConnection* self = connectionOf(context);
    if (self->closing.load()) return;
    self->armReconnect(kRetryPeriodMs);
    self->tellDisconnected();
}

void MqttConnection::onMessage(MqttContext* context, const void* detail) {
    const auto* record = static_cast<const MqttMessageRecord*>(detail);
    const auto* topic = reinterpret_cast<const char*>(record->topic);
    const auto* payload = reinterpret_cast<const uint8_t*>(record->payload);
    const auto length = uint32_t(record->length);
    connectionOf(context)->forEachHandler([&](const std::vector<MqttHandler*>& registry) {
        for (MqttHandler* handler : registry)
            if (handler->isSubscribed(topic)) handler->onMessage(topic, payload, length);
    });
}

void MqttConnection::onReconnectTimer(void* self) {
    auto* connection = static_cast<MqttConnection*>(self);
    {
        std::lock_guard<std::mutex> lock(connection->lifecycleLock);
        if (MqttClientExists(&connection->context) != 0) {
            CloseMqttClient(&connection->context);
            connection->armReconnect(kPausePeriodMs);
            // Whatever the client last said, there is none now.
            if (!connection->closing.load()) connection->tellDisconnected();
        } else if (!connection->closing.load()) {
            bool named;
            {
                std::lock_guard<std::mutex> idGuard(connection->idLock);
                named = connection->clientId[0] != '\0';
            }
            if (named) connection->connect();
        }
    }
    syslog(LOG_INFO, "[I] Reconnect to mqtt");
}
