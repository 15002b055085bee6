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
//       1 otherwise (also when it dropped us).
//   mqtt-test-client forgetful-receiver --identity NAME --key-dir DIR --forget K
//       stands in for a daemon that dies right after acknowledging block K,
//       before burning it, and misses the next message while it restarts:
//       it acknowledges every chunk with its block's CRC-32 but forgets
//       block K the first time and drops the message after it. A last
//       chunk gets "Success" when every block arrived, otherwise
//       "Error: Bad firmware crc!". Prints "ready" once subscribed, then
//       the blocks it lacked at the end. Exit 0 after the status, 1 when
//       none was sent within 60 s.
//   mqtt-test-client find-secret --identity NAME --key-dir DIR FILE...
//       exit 0 when the identity's derived password stands in one of the
//       files, 1 when in none. Prints only file names, never the secret.
#include "bus/MqttClient.h"
#include "checksum/Crc.h"
#include "platform/mqtt/LocalAccount.h"
#include "update/ChunkMessage.h"
#include "update/Topics.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct State {
    std::mutex lock;
    std::condition_variable changed;
    int connack = -1;
    int acked = 0;
    int refused = 0;
};

void onConnect(mosquitto*, void* s, int rc, int, const mosquitto_property*) {
    auto* state = static_cast<State*>(s);
    std::lock_guard<std::mutex> guard(state->lock);
    state->connack = rc;
    state->changed.notify_all();
}

void onPublish(mosquitto*, void* s, int, int reason, const mosquitto_property*) {
    auto* state = static_cast<State*>(s);
    std::lock_guard<std::mutex> guard(state->lock);
    ++state->acked;
    if (reason >= 0x80) ++state->refused;
    state->changed.notify_all();
}

bool derive(const std::string& identity, const std::string& keyDir, std::string& user, std::string& password) {
    mqttKeyFolder = keyDir.c_str();
    char u[kMqttCredentialSize] = {}, p[kMqttCredentialSize] = {};
    if (BuildMqttLocalAccountCredentials(identity.c_str(), kMqttAccountSuffix, u, p) == 0) return false;
    user = u;
    password = p;
    return true;
}

int publish(const std::vector<std::string>& args) {
    std::string identity, keyDir, user, passwordFile, topic, password;
    bool anonymous = false, retain = false, v311 = false;
    int size = 10, count = 1;
    std::string payloadFile, clientId;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool more = i + 1 < args.size();
        if (args[i] == "--identity" && more) identity = args[++i];
        else if (args[i] == "--key-dir" && more) keyDir = args[++i];
        else if (args[i] == "--anonymous") anonymous = true;
        else if (args[i] == "--user" && more) user = args[++i];
        else if (args[i] == "--password-file" && more) passwordFile = args[++i];
        else if (args[i] == "--topic" && more) topic = args[++i];
        else if (args[i] == "--size" && more) size = std::stoi(args[++i]);
        else if (args[i] == "--count" && more) count = std::stoi(args[++i]);
        else if (args[i] == "--payload-file" && more) payloadFile = args[++i];
        else if (args[i] == "--client-id" && more) clientId = args[++i];
        else if (args[i] == "--retain") retain = true;
        else if (args[i] == "--mqtt311") v311 = true;
        else return 2;
    }
    std::vector<uint8_t> payload(size_t(size), 0);
    if (!payloadFile.empty()) {
        std::ifstream in(payloadFile, std::ios::binary);
        if (!in) return 2;
        payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!identity.empty()) {
        if (!derive(identity, keyDir, user, password)) return 1;
    } else if (!passwordFile.empty()) {
        std::ifstream in(passwordFile);
        std::getline(in, password);
    } else if (!anonymous) {
        return 2;
    }
    mosquitto_lib_init();
    State state;
    mosquitto* mosq = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, &state);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    if (!user.empty()) mosquitto_username_pw_set(mosq, user.c_str(), password.c_str());
    mosquitto_connect_v5_callback_set(mosq, onConnect);
    mosquitto_publish_v5_callback_set(mosq, onPublish);
    if (mosquitto_connect(mosq, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS) return 1;
    mosquitto_loop_start(mosq);
    int result = 1;
    {
        std::unique_lock<std::mutex> guard(state.lock);
        state.changed.wait_for(guard, std::chrono::seconds(5), [&] { return state.connack != -1; });
        if (state.connack != 0) {
            result = state.connack == -1 ? 1 : 4;
        } else {
            guard.unlock();
            for (int i = 0; i < count; ++i)
                mosquitto_publish_v5(mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, retain,
                                     nullptr);
            guard.lock();
            if (state.changed.wait_for(guard, std::chrono::seconds(10), [&] { return state.acked >= count; }))
                result = state.refused > 0 ? 3 : 0;
        }
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    return result;
}

// What the forgetful receiver knows; touched on the client's loop thread
// only, except done, which main waits for under the lock.
struct Receiver {
    mosquitto* mosq = nullptr;
    uint32_t forget = 0;
    bool forgotten = false;
    bool dropNext = false;
    std::vector<bool> burned = std::vector<bool>(kBlockCount, false);
    std::mutex lock;
    std::condition_variable changed;
    int connack = -1;
    bool subscribed = false;
    int statusMid = -1;  // the loop thread's alone
    bool done = false;
};

void receiverConnected(mosquitto* mosq, void* r, int rc) {
    auto* receiver = static_cast<Receiver*>(r);
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, kTopicChunkPut, 1);
    std::lock_guard<std::mutex> guard(receiver->lock);
    receiver->connack = rc;
    receiver->changed.notify_all();
}

void receiverSubscribed(mosquitto*, void* r, int, int, const int*) {
    auto* receiver = static_cast<Receiver*>(r);
    std::lock_guard<std::mutex> guard(receiver->lock);
    receiver->subscribed = true;
    receiver->changed.notify_all();
}

void receiverMessage(mosquitto* mosq, void* r, const mosquitto_message* m) {
    auto* receiver = static_cast<Receiver*>(r);
    if (std::strcmp(m->topic, kTopicChunkPut) != 0 || m->payloadlen != int(kChunkSize)) return;
    const auto* chunk = static_cast<const uint8_t*>(m->payload);
    const uint32_t index = chunkBlockIndex(chunk);
    if (index >= kBlockCount) return;
    uint8_t ack[4];
    writeLe32(ack, crc32(0, chunk + kChunkHeaderSize, kBlockSize));
    if (index == receiver->forget && !receiver->forgotten) {
        receiver->forgotten = true;
        receiver->dropNext = true;
        mosquitto_publish(mosq, nullptr, kTopicChunkResponse, 4, ack, 0, false);
        return;
    }
    if (receiver->dropNext) {
        receiver->dropNext = false;
        return;
    }
    receiver->burned[index] = true;
    if (!chunkIsLast(chunk)) {
        mosquitto_publish(mosq, nullptr, kTopicChunkResponse, 4, ack, 0, false);
        return;
    }
    std::string missing;
    for (uint32_t i = 0; i < kBlockCount; ++i)
        if (!receiver->burned[i]) missing += " " + std::to_string(i);
    std::printf("lacked:%s\n", missing.empty() ? " none" : missing.c_str());
    std::fflush(stdout);
    const char* status = missing.empty() ? "Success" : "Error: Bad firmware crc!";
    mosquitto_publish(mosq, &receiver->statusMid, kTopicStatus, int(std::strlen(status)), status, 1, false);
}

void receiverPublished(mosquitto*, void* r, int mid) {
    // Acknowledgements count as published once sent; the status ends the run.
    auto* receiver = static_cast<Receiver*>(r);
    if (mid != receiver->statusMid) return;
    std::lock_guard<std::mutex> guard(receiver->lock);
    receiver->done = true;
    receiver->changed.notify_all();
}

int forgetfulReceiver(const std::vector<std::string>& args) {
    std::string identity, keyDir;
    Receiver receiver;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool more = i + 1 < args.size();
        if (args[i] == "--identity" && more) identity = args[++i];
        else if (args[i] == "--key-dir" && more) keyDir = args[++i];
        else if (args[i] == "--forget" && more) receiver.forget = uint32_t(std::stoul(args[++i]));
        else return 2;
    }
    std::string user, password;
    if (!derive(identity, keyDir, user, password)) return 1;
    mosquitto_lib_init();
    receiver.mosq = mosquitto_new(identity.c_str(), true, &receiver);
    mosquitto_int_option(receiver.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(receiver.mosq, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(receiver.mosq, receiverConnected);
    mosquitto_subscribe_callback_set(receiver.mosq, receiverSubscribed);
    mosquitto_message_callback_set(receiver.mosq, receiverMessage);
    mosquitto_publish_callback_set(receiver.mosq, receiverPublished);
    if (mosquitto_connect(receiver.mosq, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS) return 1;
    mosquitto_loop_start(receiver.mosq);
    bool ended = false;
    {
        std::unique_lock<std::mutex> guard(receiver.lock);
        if (receiver.changed.wait_for(guard, std::chrono::seconds(10), [&] { return receiver.subscribed; })) {
            std::printf("ready\n");
            std::fflush(stdout);
            ended = receiver.changed.wait_for(guard, std::chrono::seconds(60), [&] { return receiver.done; });
        }
    }
    mosquitto_disconnect(receiver.mosq);
    mosquitto_loop_stop(receiver.mosq, false);
    mosquitto_destroy(receiver.mosq);
    return ended ? 0 : 1;
}

int findSecret(const std::vector<std::string>& args) {
    std::string identity, keyDir;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--identity" && i + 1 < args.size()) identity = args[++i];
        else if (args[i] == "--key-dir" && i + 1 < args.size()) keyDir = args[++i];
        else files.push_back(args[i]);
    }
    std::string user, password;
    if (!derive(identity, keyDir, user, password)) return 2;
    int found = 1;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(password) != std::string::npos) {
            std::printf("the password of %s stands in %s\n", identity.c_str(), file.c_str());
            found = 0;
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "publish") return publish(args);
    if (command == "find-secret") return findSecret(args);
    if (command == "forgetful-receiver") return forgetfulReceiver(args);
    std::fprintf(stderr, "usage: mqtt-test-client publish|forgetful-receiver|find-secret ...\n");
    return 2;
}
