// SPDX-License-Identifier: MIT
#include "tests/support/Broker.h"

#include "platform/posix/FileDescriptor.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

// Runs mosquitto as a child process for tests and gives them clients that collect what they
// receive. The Broker constructor writes only the configuration; start() forks the process and
// waits on brokerAccepts() until the configured listeners take a connection, and stop() ends it,
// after which start() may run again with the same configuration. An MqttPeer connects in its
// constructor, so the broker has to be up by then. Messages come in through keep() on the client's
// loop thread while the test reads them from its own, so one lock guards the list.
static bool brokerAccepts() {
    bool ok = false;
    {
        const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(1883);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The TCP listener opens after the socket's (the configuration's order).
    if (ok && *kBrokerSocket != '\0') {
        const FileDescriptor unixFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un unixAddr{};
        unixAddr.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path stays terminated even when
        // it is cut to fit.
        std::strncpy(unixAddr.sun_path, kBrokerSocket, sizeof unixAddr.sun_path - 1);
        ok = ::connect(unixFd.get(), reinterpret_cast<sockaddr*>(&unixAddr), sizeof unixAddr) == 0;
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
    // A stream that failed to open stays failed through the insertions above, so it shows here.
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
    // On a timeout pid stays set, so stop() or the destructor still ends and reaps the child.
    if (!waitFor(brokerAccepts, std::chrono::seconds(60))) throw std::runtime_error("broker did not start");
}

void Broker::stop() {
    // Without this check kill() would get -1, which signals every process it may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

MqttPeer::MqttPeer(const std::string& id, const std::string& user, const std::string& password) {
    HostMqttSettings settings;
    settings.clientId = id;
    settings.user = user;
    settings.password = password;
    settings.handler = [this](const char* topic, const uint8_t* payload, size_t length) { keep(topic, payload, length); };
    client = std::make_unique<HostMqttClient>(std::move(settings));
    // The client is stored before it connects, because keep() calls client->session() and may run
    // once the connection is up.
    connack = client->connect(std::chrono::seconds(60)).connack;
}

void MqttPeer::keep(const char* topic, const uint8_t* payload, size_t length) {
    // On the loop thread, which counts the connections: the one it came on.
    const uint32_t session = client->session();
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back({topic, std::vector<uint8_t>(payload, payload + length), session});
    changed.notify_all();
}

void MqttPeer::subscribe(const std::string& topic) {
    if (!client->subscribe(topic, std::chrono::seconds(60))) throw std::runtime_error("no SUBACK for " + topic);
}

bool MqttPeer::publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos) {
    return client->publish(topic, payload, qos);
}

bool MqttPeer::publish(const std::string& topic, const std::string& text, int qos) {
    return client->publishText(topic, text, qos);
}

std::vector<Received> MqttPeer::received() {
    // The copy is made under the lock, so the caller can walk it while keep() appends.
    std::lock_guard<std::mutex> guard(lock);
    return messages;
}

Received MqttPeer::receivedAt(size_t index) {
    std::lock_guard<std::mutex> guard(lock);
    // An index that has not arrived yet throws std::out_of_range; waitForCount(index + 1) first
    // rules that out.
    return messages.at(index);
}

size_t MqttPeer::receivedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return messages.size();
}

bool MqttPeer::waitForCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    // The count runs from construction: with 3 messages kept, waiting for 3 returns true at once,
    // and waiting for the next one takes 4.
    return changed.wait_for(guard, timeout, [&] { return messages.size() >= count; });
}

}  // namespace testing_support
