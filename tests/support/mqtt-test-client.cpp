// SPDX-License-Identifier: MIT
// mqtt-test-client: what the end-to-end tests need of a client of their own.
//
//   mqtt-test-client publish [--identity NAME --key-dir DIR | --anonymous |
//                             --user U --password-file F] --topic T [--size N] [--count N]
//                            [--payload-file F] [--retain] [--client-id ID] [--mqtt311]
//       publishes N messages of N zero bytes (or the bytes of F) at QoS 1
//       over MQTT 5 (3.1.1 with --mqtt311, which learns no packet limit
//       from the broker, so an oversized message does go out), on
//       127.0.0.1:1883. Exit 0 when the broker accepted them, 3 when it
//       refused one (not authorized), 4 when it refused the connection,
//       1 otherwise (also when it dropped us, at once, or acknowledged
//       nothing for 60 s).
//   mqtt-test-client forgetful-receiver --identity NAME --key-dir DIR --forget K
//       stands in for a daemon that dies right after acknowledging block K,
//       before burning it, and misses the next message while it restarts:
//       it acknowledges every chunk with its block's CRC-32 but forgets
//       block K the first time and drops the message after it. A last
//       chunk gets "Success" when every block arrived, otherwise
//       "Error: Bad firmware crc!". Prints "ready" once subscribed, then
//       the blocks it lacked at the end. Exit 0 after the status, 1 when
//       none was sent within 60 s.
//   mqtt-test-client stalling-receiver --identity NAME --key-dir DIR --stall K
//       stands in for a daemon that hangs at block K: it acknowledges each
//       chunk of a block below K with its CRC-32 and nothing after (with
//       227: every chunk, and no status after the last). Prints "ready"
//       once subscribed, then runs until it is killed (at most 120 s).
//   mqtt-test-client find-secret --identity NAME --key-dir DIR FILE...
//       exit 0 when the identity's derived password stands in one of the
//       files, 1 when in none. Prints only file names, never the secret.
#include "checksum/Crc.h"
#include "cli/ToolOptions.h"
#include "hostlib/HostMqttClient.h"
#include "update/ChunkMessage.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kProgram[] = "mqtt-test-client";

struct Arguments {
    std::string identity, keyDir, user, passwordFile, topic, payloadFile, clientId;
    bool anonymous = false, retain = false, mqtt311 = false;
    uint64_t size = 10, count = 1, forget = 0, stall = 0;
    std::vector<std::string> rest;
};

// The options of every subcommand; a subcommand ignores those it has no use for.
bool parse(int argc, char** argv, Arguments& a) {
    enum : int { kIdentity = 256, kKeyDir, kUser, kPasswordFile, kTopic, kAnonymous, kSize, kCount, kForget,
                 kPayloadFile, kClientId, kRetain, kMqtt311, kStall };
    static const option kLongOptions[] = {
        {"identity", required_argument, nullptr, kIdentity}, {"key-dir", required_argument, nullptr, kKeyDir},
        {"user", required_argument, nullptr, kUser},         {"password-file", required_argument, nullptr, kPasswordFile},
        {"topic", required_argument, nullptr, kTopic},       {"anonymous", no_argument, nullptr, kAnonymous},
        {"size", required_argument, nullptr, kSize},         {"count", required_argument, nullptr, kCount},
        {"forget", required_argument, nullptr, kForget},     {"payload-file", required_argument, nullptr, kPayloadFile},
        {"client-id", required_argument, nullptr, kClientId}, {"retain", no_argument, nullptr, kRetain},
        {"mqtt311", no_argument, nullptr, kMqtt311},         {"stall", required_argument, nullptr, kStall},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1) {
        NumberOption n;
        switch (c) {
        case kIdentity: a.identity = optarg; break;
        case kKeyDir: a.keyDir = optarg; break;
        case kUser: a.user = optarg; break;
        case kPasswordFile: a.passwordFile = optarg; break;
        case kTopic: a.topic = optarg; break;
        case kAnonymous: a.anonymous = true; break;
        case kPayloadFile: a.payloadFile = optarg; break;
        case kClientId: a.clientId = optarg; break;
        case kRetain: a.retain = true; break;
        case kMqtt311: a.mqtt311 = true; break;
        case kSize: n = parseNumberOption("--size", optarg, 0, 256 * 1024 * 1024); a.size = n.value.value_or(0); break;
        case kCount: n = parseNumberOption("--count", optarg, 1, 1000000); a.count = n.value.value_or(0); break;
        case kForget: n = parseNumberOption("--forget", optarg, 0, kBlockCount - 1); a.forget = n.value.value_or(0); break;
        case kStall: n = parseNumberOption("--stall", optarg, 0, kBlockCount); a.stall = n.value.value_or(0); break;
        default: usageError(kProgram, std::string("bad option '") + argv[optind - 1] + "'"); return false;
        }
        if (!n.error.empty()) {
            usageError(kProgram, n.error);
            return false;
        }
    }
    a.rest.assign(argv + optind, argv + argc);
    return true;
}

// The identity's credentials into settings; false when its key is missing.
bool logInAs(const std::string& identity, const std::string& keyDir, HostMqttSettings& settings) {
    const auto credentials = localAccountCredentials(identity, keyDir);
    if (!credentials) return false;
    settings.user = credentials->user;
    settings.password = credentials->password;
    return true;
}

int publish(const Arguments& a) {
    HostMqttSettings settings;
    // MQTT 5: the PUBACK's reason code tells a refusal. A 3.1.1 client does
    // not learn the broker's packet limit, so it sends what it is told to.
    settings.mqtt5 = !a.mqtt311;
    settings.clientId = a.clientId;
    if (!a.identity.empty()) {
        if (!logInAs(a.identity, a.keyDir, settings)) return 1;
    } else if (!a.passwordFile.empty()) {
        std::ifstream in(a.passwordFile);
        std::getline(in, settings.password);
        settings.user = a.user;
    } else if (!a.anonymous) {
        return 2;
    }
    HostMqttClient client(std::move(settings));
    const HostMqttConnectResult connected = client.connect(std::chrono::seconds(60));  // a loaded machine
    if (connected.outcome == HostMqttConnectResult::Outcome::Refused) return 4;
    if (!connected) return 1;
    std::vector<uint8_t> payload(a.size, 0);
    if (!a.payloadFile.empty()) {
        std::ifstream in(a.payloadFile, std::ios::binary);
        if (!in) return 2;
        payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The client keeps the latest 4,096 acknowledgements only, so a flood
    // is waited for while it goes out: never more than this many unasked.
    // The library sends a few at a time anyway; the broker sees no gap.
    constexpr size_t kUnasked = 1024;
    const uint32_t session = client.session();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool refused = false;
    // 0 once the broker acknowledged mid, 1 when it dropped us or
    // acknowledged nothing for 60 s.
    auto acknowledged = [&](int mid) {
        std::optional<int> reason;
        // A broker that dropped us acknowledges nothing more on this link:
        // the wait ends with the link, not with the deadline.
        while (!(reason = client.waitPublished(mid, std::chrono::milliseconds(100)))) {
            if (!client.linkUp() || client.session() != session) return 1;
            if (std::chrono::steady_clock::now() >= deadline) return 1;
        }
        refused = refused || *reason >= 0x80;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        return 0;
    };
    std::vector<int> mids;
    size_t asked = 0;
    for (uint64_t i = 0; i < a.count; ++i) {
        int mid = 0;
        if (!client.publish(a.topic, payload.data(), payload.size(), 1, &mid, a.retain)) return 1;
        mids.push_back(mid);
        if (mids.size() - asked > kUnasked && acknowledged(mids[asked++]) != 0) return 1;
    }
    while (asked < mids.size())
        if (acknowledged(mids[asked++]) != 0) return 1;
    return refused ? 3 : 0;
}

// What the forgetful receiver knows; touched on the client's loop thread
// only, except done, which main waits for under the lock.
struct Receiver {
    HostMqttClient* client = nullptr;
    uint32_t forget = 0;
    bool forgotten = false;
    bool dropNext = false;
    std::vector<bool> burned = std::vector<bool>(kBlockCount, false);
    int statusMid = -1;
    std::mutex lock;
    std::condition_variable changed;
    bool statusSent = false;

    void onChunk(const uint8_t* chunk, size_t length) {
        if (length != kChunkSize) return;
        const uint32_t index = chunkBlockIndex(chunk);
        if (index >= kBlockCount) return;
        uint8_t ack[4];
        writeLe32(ack, crc32(0, chunk + kChunkHeaderSize, kBlockSize));
        if (index == forget && !forgotten) {
            forgotten = true;
            dropNext = true;
            (void)client->publish(kTopicChunkResponse, ack, sizeof ack);
            return;
        }
        if (dropNext) {
            dropNext = false;
            return;
        }
        burned[index] = true;
        if (!chunkIsLast(chunk)) {
            (void)client->publish(kTopicChunkResponse, ack, sizeof ack);
            return;
        }
        std::string missing;
        for (uint32_t i = 0; i < kBlockCount; ++i)
            if (!burned[i]) missing += " " + std::to_string(i);
        std::printf("lacked:%s\n", missing.empty() ? " none" : missing.c_str());
        std::fflush(stdout);
        const std::string status = missing.empty() ? std::string(kStatusSuccess) : errorStatus(kErrorBadFirmwareCrc);
        int mid = -1;
        const bool handedOver = client->publishText(kTopicStatus, status, 1, &mid);
        std::lock_guard<std::mutex> guard(lock);
        statusMid = handedOver ? mid : -1;
        statusSent = true;
        changed.notify_all();
    }
};

int forgetfulReceiver(const Arguments& a) {
    Receiver receiver;
    receiver.forget = uint32_t(a.forget);
    HostMqttSettings settings;
    settings.clientId = a.identity;
    settings.subscriptions = {kTopicChunkPut};
    if (!logInAs(a.identity, a.keyDir, settings)) return 1;
    settings.handler = [&](const char* topic, const uint8_t* payload, size_t length) {
        if (std::strcmp(topic, kTopicChunkPut) == 0) receiver.onChunk(payload, length);
    };
    HostMqttClient client(std::move(settings));
    receiver.client = &client;
    if (!client.connect(std::chrono::seconds(10))) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    int mid = -1;
    {
        std::unique_lock<std::mutex> guard(receiver.lock);
        if (!receiver.changed.wait_for(guard, std::chrono::seconds(60), [&] { return receiver.statusSent; })) return 1;
        mid = receiver.statusMid;
    }
    // Acknowledgements count as sent once handed over; the status must have reached the broker.
    return mid >= 0 && client.waitPublished(mid, std::chrono::seconds(10)) ? 0 : 1;
}

int stallingReceiver(const Arguments& a) {
    HostMqttSettings settings;
    settings.clientId = a.identity;
    settings.subscriptions = {kTopicChunkPut};
    if (!logInAs(a.identity, a.keyDir, settings)) return 1;
    HostMqttClient* self = nullptr;  // set before connect(), which starts the deliveries
    settings.handler = [&](const char* topic, const uint8_t* chunk, size_t length) {
        if (std::strcmp(topic, kTopicChunkPut) != 0 || length != kChunkSize || chunkBlockIndex(chunk) >= a.stall)
            return;
        uint8_t ack[4];
        writeLe32(ack, crc32(0, chunk + kChunkHeaderSize, kBlockSize));
        (void)self->publish(kTopicChunkResponse, ack, sizeof ack);
    };
    HostMqttClient client(std::move(settings));
    self = &client;
    if (!client.connect(std::chrono::seconds(10))) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
}

int findSecret(const Arguments& a) {
    const auto credentials = localAccountCredentials(a.identity, a.keyDir);
    if (!credentials) return 2;
    int found = 1;
    for (const auto& file : a.rest) {
        std::ifstream in(file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(credentials->password) != std::string::npos) {
            std::printf("the password of %s stands in %s\n", a.identity.c_str(), file.c_str());
            found = 0;
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Arguments a;
    if (argc > 1 && !parse(argc - 1, argv + 1, a)) return 2;
    if (command == "publish") return publish(a);
    if (command == "find-secret") return findSecret(a);
    if (command == "forgetful-receiver") return forgetfulReceiver(a);
    if (command == "stalling-receiver") return stallingReceiver(a);
    std::fprintf(stderr, "usage: mqtt-test-client publish|forgetful-receiver|stalling-receiver|find-secret ...\n");
    return 2;
}
