// SPDX-License-Identifier: MIT
// The service's one link to the local broker: credentials, the handler
// registry, subscription, dispatch, publishing and reconnection.
//
// Threads and what keeps them apart:
// - registry: registryLock guards handlers and activeWalks. A walk copies
//   the registry and counts itself active under the lock, then calls the
//   handlers without it; removeHandler erases and then waits until no walk
//   is active, so once it returns no delivery to that handler is in
//   progress or can begin. The client library runs all callbacks of a
//   context on one thread; the walk that tells the handlers of an attempt
//   without credentials or of a closed stale client runs on the thread of
//   that step (the owner's or the reconnect timer's), so walks may overlap,
//   and each counts itself.
// - closing: an atomic, written once by the destructor.
// - clientId: idLock guards it; readers copy it out.
// - lifecycleLock: the reconnect step holds it from its test of closing to
//   the end of its connect or close, and the destructor holds it while it
//   sets closing and closes the client, so a step that passed the test can
//   never start a client after the destructor closed it.
// Call removeHandler and the destructor from the owner's thread, never from
// inside a handler.
#pragma once

#include "bus/MqttClient.h"
#include "bus/MqttHandler.h"
#include "bus/Timer.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class MqttConnection {
public:
    MqttConnection();
    ~MqttConnection();
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    // Stores the id (at most 255 characters; a longer one is cut) and starts
    // a connection attempt unless it is empty or the connection is closing.
    void setClientId(const char* id);
    void addHandler(MqttHandler* handler);
    void removeHandler(MqttHandler* handler);

    int publish(const char* topic, const char* text);
    int publishRaw(const char* topic, const uint8_t* bytes, uint32_t length);

    // The topics to subscribe for these handlers, in registry order: each
    // constant once, null entries left out.
    static std::vector<const char*> subscriptionList(const std::vector<MqttHandler*>& handlers);

private:
    static constexpr uint32_t kRetryPeriodMs = 500;
    static constexpr uint32_t kPausePeriodMs = 4000;

    void connect();
    void armReconnect(uint32_t periodMs);
    // The link is down: every handler's onDisconnected.
    void tellDisconnected();
    template <typename Visit> void forEachHandler(Visit visit);

    // Library callbacks (positions 1 to 7) and the reconnect timer's callback.
    static void onNothing(MqttContext*, const void*) {}
    static void onLinkEvent(MqttContext* context, const void* detail);
    static void OnConnect(MqttContext* context, const void* detail);
    static void onTrouble(MqttContext* context, const void* detail);
    static void onMessage(MqttContext* context, const void* detail);
    static void onReconnectTimer(void* self);

    MqttContext context;
    std::set<MqttHandler*> handlers;
    char clientId[256];
    std::atomic<bool> closing{false};
    std::unique_ptr<SingleShotTimer> reconnectTimer;

    std::mutex registryLock;
    std::condition_variable walksDone;
    int activeWalks = 0;
    std::mutex idLock;
    std::mutex lifecycleLock;
};
