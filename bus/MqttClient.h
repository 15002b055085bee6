// SPDX-License-Identifier: MIT
// What the service calls of the MQTT client library, and the callbacks it
// hands it. The library lives in platform/ (on libmosquitto).
//
// Threads: every call may come from any thread at the same time, except
// CloseMqttClient and InitMqttClient, which must not be called from inside a
// callback. All callbacks of one client come from one thread of the
// library, and a context has at most one client at a time.
#pragma once

#include <cstdint>

// The caller's context record. Words are pointer-wide so that an address
// fits on 64-bit hosts too. word0 and word2 belong to the library.
struct MqttContext {
    uintptr_t word0;
    uintptr_t connection;  // the owner's address, for its callbacks
    uintptr_t word2;
};

// The record of callback 7.
struct MqttMessageRecord {
    uintptr_t topic;    // const char*, NUL-terminated
    uintptr_t payload;  // const uint8_t*
    uintptr_t length;   // payload bytes
};

// Every callback: the context, and a detail that depends on the position:
//   1 unused (never called)
//   2 link event: null (called when the client's socket is opened)
//   3 connected: null (the broker accepted the connection)
//   4 trouble: pointer to an int, the libmosquitto error or CONNACK code; a
//     failed or refused connection or a lost link. Reported once per client,
//     which then stays silent until CloseMqttClient.
//   5, 6 unused (never called)
//   7 message: pointer to an MqttMessageRecord, valid during the call
using MqttCallback = void (*)(MqttContext* context, const void* detail);

// The four characters appended to the client id for the account password.
constexpr char kMqttAccountSuffix[] = "lcl1";
static_assert(sizeof kMqttAccountSuffix == 5, "four characters");
constexpr unsigned kMqttCredentialSize = 64;

// Fills user and password (kMqttCredentialSize bytes each, zero-filled) for
// clientId; nonzero on success, 0 when no credentials can be built.
int BuildMqttLocalAccountCredentials(const char* clientId, const char* suffix, char* user, char* password);

// Creates the context's client (replacing one that exists) and starts
// connecting; the outcome arrives through callback 3 or 4.
int InitMqttClient(MqttContext* context, const char* host, int port, const char* clientId, const char* user,
                   const char* password, MqttCallback cb1, MqttCallback cb2, MqttCallback cb3, MqttCallback cb4,
                   MqttCallback cb5, MqttCallback cb6, MqttCallback cb7);

// Nonzero while a client exists for the context.
int MqttClientExists(MqttContext* context);

// Stops and destroys the context's client, if any. When it returns, no
// callback for the context runs or can begin.
int CloseMqttClient(MqttContext* context);

// qos for each of count topics; topics may be null when count is 0.
int MqttSubscribe(MqttContext* context, int qos, int count, const char* const* topics);

// Publishes text without its terminator; reserved must be null. Never retained.
int MqttPublish(MqttContext* context, int qos, const void* reserved, const char* topic, const char* text);

// Publishes length bytes.
int MqttPublishRaw(MqttContext* context, int qos, int retain, const char* topic, const void* bytes,
                   uint32_t length);
