// SPDX-License-Identifier: MIT
// Base of every object that consumes messages from the local broker.
//
// Threads: the hooks run on the client library's callback thread, except
// onDisconnected (see there). The topic
// set is filled by the subclass's constructor, before it registers with the
// connection, and is read-only after that.
#pragma once

#include <cstdint>
#include <set>

class MqttHandler {
public:
    // Topic constants, compared by identity; a null entry never matches.
    using TopicSet = std::set<const char*>;

    MqttHandler() = default;
    virtual ~MqttHandler() = default;
    MqttHandler(const MqttHandler&) = delete;
    MqttHandler& operator=(const MqttHandler&) = delete;

    // A message whose topic passed isSubscribed(); topic and payload are
    // valid only during the call. The result is the handler's own report.
    virtual bool onMessage(const char* topic, const uint8_t* payload, uint32_t length) = 0;
    virtual void onLinkEvent() {}
    // After each successful connection, once the subscription was asked for.
    virtual void onConnected() {}
    // The link is down: after each trouble report (a failed or refused
    // connection, a lost link), each attempt without credentials and each
    // close of a stale client, until the next onConnected. Also from the
    // reconnect timer's thread and the owner's (an attempt without
    // credentials); never while the connection is closing.
    virtual void onDisconnected() {}
    // Exact, case-sensitive text comparison; "+" and "#" are plain characters.
    virtual bool isSubscribed(const char* topic) const;
    virtual const TopicSet& topics() const { return topicSet; }

protected:
    TopicSet topicSet;
};
