// SPDX-License-Identifier: MIT
// The client library on libmosquitto. Each client has one network thread of
// ours around mosquitto_loop, so all of its callbacks come from that thread
// and we decide when it ends; libmosquitto's own reconnection is never used.
//
// Threads: clientsLock guards the context-to-client map and is never held
// while joining a network thread or calling into libmosquitto's network
// code, so a publish from any thread can always find out that its client is
// gone. A client object lives as long as someone holds it (shared_ptr), so a
// publish that raced with CloseMqttClient uses a client that still exists.
#include "bus/MqttClient.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kKeepAliveSeconds = 30;
// The network thread wakes at least this often to see whether it is to stop.
constexpr int kLoopTimeoutMs = 1000;

struct Client {
    MqttContext* context = nullptr;
    mosquitto* mosq = nullptr;
    MqttCallback linkEvent = nullptr, connected = nullptr, trouble = nullptr, message = nullptr;
    std::string host;
    int port = 0;
    std::thread network;
    std::atomic<bool> stopping{false};
    bool troubleReported = false;  // network thread only

    ~Client() {
        if (mosq != nullptr) mosquitto_destroy(mosq);
    }
};

std::mutex clientsLock;
std::map<MqttContext*, std::shared_ptr<Client>> clients;

std::shared_ptr<Client> find(MqttContext* context) {
    std::lock_guard<std::mutex> lock(clientsLock);
    const auto it = clients.find(context);
    return it == clients.end() ? nullptr : it->second;
}

// After trouble the client goes silent: its network thread ends and
// nothing more is delivered until the owner closes it.
void reportTrouble(Client& client, int code) {
    if (client.troubleReported || client.stopping.load()) return;
    client.troubleReported = true;
    if (client.linkEvent != nullptr) client.linkEvent(client.context, nullptr);
    if (client.trouble != nullptr) client.trouble(client.context, &code);
}

// libmosquitto callbacks, installed by mosquitto_*_callback_set in
// InitMqttClient; obj is the Client.
void onConnect(mosquitto*, void* obj, int rc) {
    auto& client = *static_cast<Client*>(obj);
    if (rc != 0) {  // refused: bad credentials, unknown id, ...
        reportTrouble(client, rc);
        return;
    }
    if (client.linkEvent != nullptr) client.linkEvent(client.context, nullptr);
    if (client.connected != nullptr) client.connected(client.context, nullptr);
}

void onDisconnect(mosquitto*, void* obj, int rc) {
    if (rc != 0) reportTrouble(*static_cast<Client*>(obj), rc);
}

void onMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    auto& client = *static_cast<Client*>(obj);
    if (client.troubleReported || client.message == nullptr) return;
    // A retained message is a replay the broker makes to every new
    // subscription (MQTT 3.1.1 sets the flag on nothing else): a chunk kept
    // there would be burned, and its status reported, at every reconnect
    // with no sender. None of the service's topics carries state, so none
    // is delivered.
    if (m->retain) return;
    const MqttMessageRecord record{reinterpret_cast<uintptr_t>(m->topic), reinterpret_cast<uintptr_t>(m->payload),
                                   uintptr_t(m->payloadlen)};
    client.message(client.context, &record);
}

void runNetwork(Client* client) {
    if (client->mosq == nullptr) {
        reportTrouble(*client, MOSQ_ERR_NOMEM);
        return;
    }
    int rc = mosquitto_connect(client->mosq, client->host.c_str(), client->port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        reportTrouble(*client, rc);
        return;
    }
    while (!client->stopping.load() && !client->troubleReported) {
        rc = mosquitto_loop(client->mosq, kLoopTimeoutMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) reportTrouble(*client, rc);
    }
}

std::once_flag libraryInit;

}  // namespace

int InitMqttClient(MqttContext* context, const char* host, int port, const char* clientId, const char* user,
                   const char* password, MqttCallback, MqttCallback cb2, MqttCallback cb3, MqttCallback cb4,
                   MqttCallback, MqttCallback, MqttCallback cb7) {
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
    CloseMqttClient(context);

    auto client = std::make_shared<Client>();
    client->context = context;
    client->linkEvent = cb2;
    client->connected = cb3;
    client->trouble = cb4;
    client->message = cb7;
    client->host = host != nullptr ? host : "127.0.0.1";
    client->port = port;
    client->mosq = mosquitto_new(clientId, true, client.get());
    if (client->mosq != nullptr) {
        mosquitto_username_pw_set(client->mosq, user, password);
        // Publishes from other threads only queue and wake the network thread.
        mosquitto_threaded_set(client->mosq, true);
        // A 4-byte reply after a 64 KiB message would otherwise wait for
        // Nagle and delayed ACK, 40 ms a chunk. (Port 0: a Unix socket.)
        if (port != 0) mosquitto_int_option(client->mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(client->mosq, onConnect);
        mosquitto_disconnect_callback_set(client->mosq, onDisconnect);
        mosquitto_message_callback_set(client->mosq, onMessage);
    }
    {
        std::lock_guard<std::mutex> lock(clientsLock);
        clients[context] = client;
        client->network = std::thread(runNetwork, client.get());
    }
    return client->mosq != nullptr;
}

int MqttClientExists(MqttContext* context) { return find(context) != nullptr; }

int CloseMqttClient(MqttContext* context) {
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(clientsLock);
        const auto it = clients.find(context);
        if (it == clients.end()) return 0;
        client = std::move(it->second);
        clients.erase(it);
    }
    client->stopping.store(true);
    // Sends DISCONNECT and wakes the network thread out of its wait.
    if (client->mosq != nullptr) mosquitto_disconnect(client->mosq);
    if (client->network.joinable()) {
        if (client->network.get_id() == std::this_thread::get_id()) std::terminate();  // from inside a callback
        client->network.join();
    }
    return 1;
}

int MqttSubscribe(MqttContext* context, int qos, int count, const char* const* topics) {
    const auto client = find(context);
    if (client == nullptr || client->mosq == nullptr) return 0;
    if (count <= 0) return 1;
    // libmosquitto takes a non-const array; it does not change it.
    const int rc = mosquitto_subscribe_multiple(client->mosq, nullptr, count, const_cast<char* const*>(topics), qos,
                                                0, nullptr);
    return rc == MOSQ_ERR_SUCCESS;
}

int MqttPublish(MqttContext* context, int qos, const void*, const char* topic, const char* text) {
    const auto client = find(context);
    if (client == nullptr || client->mosq == nullptr || text == nullptr) return 0;
    return mosquitto_publish(client->mosq, nullptr, topic, int(std::strlen(text)), text, qos, false) ==
           MOSQ_ERR_SUCCESS;
}

int MqttPublishRaw(MqttContext* context, int qos, int retain, const char* topic, const void* bytes,
                   uint32_t length) {
    const auto client = find(context);
    if (client == nullptr || client->mosq == nullptr) return 0;
    return mosquitto_publish(client->mosq, nullptr, topic, int(length), bytes, qos, retain != 0) ==
           MOSQ_ERR_SUCCESS;
}
