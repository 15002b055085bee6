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

// Who may read a key file besides its owner. The daemon's identity is never
// shared (BuildMqttLocalAccountCredentials takes only a key of mode 0600 or
// 0400, the reading user's); a sending service's key may be root's, mode
// 0640, for the members of its group.
enum class KeySharing { OwnerAlone, GroupMayRead };

// BuildMqttLocalAccountCredentials with the key folder given, not taken from
// mqttKeyFolder: callers with folders of their own (the host tools) may call
// it from any thread at the same time. On failure, problem (when given)
// says which file and why.
int buildLocalAccountCredentials(const char* keyFolder, const char* clientId, const char* suffix, char* user,
                                 char* password, std::string* problem = nullptr,
                                 KeySharing sharing = KeySharing::GroupMayRead);

// Base64url of bytes without padding.
std::string base64Url(const uint8_t* bytes, size_t size);
