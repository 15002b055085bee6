// SPDX-License-Identifier: MIT
#include "tests/support/Broker.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mosquitto.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

static bool brokerAccepts() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1883);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // The TCP listener opens after the socket's (the configuration's order).
    if (ok && *kBrokerSocket != '\0') {
        const int unixFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un unixAddr{};
        unixAddr.sun_family = AF_UNIX;
        std::strncpy(unixAddr.sun_path, kBrokerSocket, sizeof unixAddr.sun_path - 1);
        ok = ::connect(unixFd, reinterpret_cast<sockaddr*>(&unixAddr), sizeof unixAddr) == 0;
        ::close(unixFd);
    }
    return ok;
}

Broker::Broker(std::string folder, std::string passwordFile) : conf(folder + "/mosquitto.conf") {
    std::ofstream out(conf);
    if (*kBrokerSocket != '\0') out << "listener 0 " << kBrokerSocket << "\n";
    out << "listener 1883 127.0.0.1\n"
        << "set_tcp_nodelay true\n"
        << "user root\n"
        << "log_dest file " << folder << "/broker.log\n";
    if (passwordFile.empty())
        out << "allow_anonymous true\n";
    else
        out << "allow_anonymous false\npassword_file " << passwordFile << "\n";
    if (!out) throw std::runtime_error("cannot write " + conf);
}

Broker::~Broker() { stop(); }

void Broker::start() {
    if (pid > 0) return;
    pid = ::fork();
    if (pid == 0) {
        ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!waitFor(brokerAccepts, std::chrono::seconds(10))) throw std::runtime_error("broker did not start");
}

void Broker::stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

MqttPeer::MqttPeer(const std::string& id, const std::string& user, const std::string& password) {
    mosquitto_lib_init();
    mosq = mosquitto_new(id.c_str(), true, this);
    if (!user.empty()) mosquitto_username_pw_set(mosq, user.c_str(), password.c_str());
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, &MqttPeer::onConnect);
    mosquitto_message_callback_set(mosq, &MqttPeer::onMessage);
    mosquitto_connect(mosq, "127.0.0.1", 1883, 30);
    mosquitto_loop_start(mosq);
}

MqttPeer::~MqttPeer() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
}

void MqttPeer::onConnect(mosquitto*, void* self, int rc) {
    auto* peer = static_cast<MqttPeer*>(self);
    std::lock_guard<std::mutex> guard(peer->lock);
    peer->connack = rc;
    peer->changed.notify_all();
}

void MqttPeer::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* peer = static_cast<MqttPeer*>(self);
    const auto* bytes = static_cast<const uint8_t*>(m->payload);
    std::lock_guard<std::mutex> guard(peer->lock);
    if (std::string(m->topic).rfind("probe/", 0) == 0) {
        ++peer->probes;
        peer->changed.notify_all();
        return;
    }
    peer->messages.push_back({m->topic, std::vector<uint8_t>(bytes, bytes + m->payloadlen)});
    peer->changed.notify_all();
}

int MqttPeer::connackCode(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, timeout, [this] { return connack != -1; });
    return connack;
}

void MqttPeer::subscribe(const std::string& topic) {
    int mid = 0;
    mosquitto_subscribe(mosq, &mid, topic.c_str(), 1);
    // A subscription round trip: publish to ourselves and wait for it, so
    // the subscription is in place when this returns.
    const std::string probe = "probe/" + std::to_string(reinterpret_cast<uintptr_t>(this));
    mosquitto_subscribe(mosq, &mid, probe.c_str(), 1);
    std::unique_lock<std::mutex> guard(lock);
    const int before = probes;
    mosquitto_publish(mosq, nullptr, probe.c_str(), 1, "p", 1, false);
    changed.wait_for(guard, std::chrono::seconds(5), [&] { return probes > before; });
}

void MqttPeer::publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos) {
    mosquitto_publish(mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, false);
}

void MqttPeer::publish(const std::string& topic, const std::string& text, int qos) {
    publish(topic, std::vector<uint8_t>(text.begin(), text.end()), qos);
}

std::vector<Received> MqttPeer::received() {
    std::lock_guard<std::mutex> guard(lock);
    return messages;
}

size_t MqttPeer::receivedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return messages.size();
}

bool MqttPeer::waitForCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return messages.size() >= count; });
}

}  // namespace testing_support
