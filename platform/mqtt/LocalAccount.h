// SPDX-License-Identifier: MIT
// Local broker accounts: each identity has its own 32-byte key in the key
// folder, and its password is derived from that key, so that no other local
// program can compute it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The key folder (build setting UPDATER_MQTT_KEY_DIR); in-process tests
// point it elsewhere.
extern const char* mqttKeyFolder;

constexpr size_t kAccountKeySize = 32;

// HMAC-SHA256 of data keyed with key (any length); it cannot fail, the
// result stays for callers written against libraries that can.
[[nodiscard]] bool hmacSha256(const uint8_t* key, size_t keySize, const uint8_t* data, size_t dataSize,
                              uint8_t mac[32]);

// BuildMqttLocalAccountCredentials with the key folder given, not taken from
// mqttKeyFolder: callers with folders of their own (the host tools) may call
// it from any thread at the same time. On failure, problem (when given)
// says which file and why.
int buildLocalAccountCredentials(const char* keyFolder, const char* clientId, const char* suffix, char* user,
                                 char* password, std::string* problem = nullptr);

// Base64url of bytes without padding.
std::string base64Url(const uint8_t* bytes, size_t size);
