// SPDX-License-Identifier: MIT
// mqtt-test-client: what the end-to-end tests need of a client of their own.
//
//   mqtt-test-client publish [--identity NAME --key-dir DIR | --anonymous |
//                             --user U --password-file F] --topic T [--size N] [--count N]
//       publishes N messages of N zero bytes at QoS 1 over MQTT 5. Exit 0
//       when the broker accepted them, 3 when it refused one (not
//       authorized), 4 when it refused the connection, 1 otherwise.
//   mqtt-test-client find-secret --identity NAME --key-dir DIR FILE...
//       exit 0 when the identity's derived password stands in one of the
//       files, 1 when in none. Prints only file names, never the secret.
#include "bus/MqttClient.h"
#include "platform/mqtt/LocalAccount.h"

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
    bool anonymous = false;
    int size = 10, count = 1;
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
        else return 2;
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
    mosquitto* mosq = mosquitto_new(nullptr, true, &state);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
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
            const std::vector<uint8_t> payload(size_t(size), 0);
            for (int i = 0; i < count; ++i)
                mosquitto_publish_v5(mosq, nullptr, topic.c_str(), size, payload.data(), 1, false, nullptr);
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
    std::fprintf(stderr, "usage: mqtt-test-client publish|find-secret ...\n");
    return 2;
}
