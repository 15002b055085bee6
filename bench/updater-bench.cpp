// SPDX-License-Identifier: MIT
// updater-bench: the pieces of the install benchmark, each timed alone.
//
//   updater-bench install IMAGE      send IMAGE to the daemon stop-and-wait
//                                    and time first chunk to final status
//   updater-bench transfer IMAGE     the same against a trivial acknowledger
//   updater-bench ack                the trivial acknowledger (runs until killed)
//   updater-bench receiver PARTITION a minimal receiver doing the daemon's
//                                    work the way the design asks (runs until killed)
//   updater-bench burn PARTITION     227 burns as the burner does them
//   updater-bench readback PARTITION the verification read with CRC-64
//   updater-bench usage PID SECONDS  CPU ms and context switches of PID over SECONDS
//   updater-bench peak PID           VmHWM of PID in KiB
//
// Times are printed as "seconds: S". Clients log in with the derived
// credentials of FirmwareSender (senders) or Updater (receivers).
#include "bus/MqttClient.h"
#include "checksum/Crc.h"
#include "platform/mqtt/LocalAccount.h"
#include "update/ChunkMessage.h"
#include "update/Topics.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <mosquitto.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A libmosquitto client on its threaded loop, with a mailbox.
class Client {
public:
    Client(const std::string& identity, const std::string& id) {
        mosquitto_lib_init();
        mosq = mosquitto_new(id.c_str(), true, this);
        char user[kMqttCredentialSize] = {}, password[kMqttCredentialSize] = {};
        if (BuildMqttLocalAccountCredentials(identity.c_str(), kMqttAccountSuffix, user, password) != 0)
            mosquitto_username_pw_set(mosq, user, password);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(mosq, &Client::onMessage);
        mosquitto_connect_callback_set(mosq, &Client::onConnect);
        // Set here: libmosquitto holds its callback lock while calling back.
        mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* s, int, int, const int*) {
            auto* cl = static_cast<Client*>(s);
            std::lock_guard<std::mutex> guard(cl->lock);
            cl->subscribed = true;
            cl->changed.notify_all();
        });
    }
    ~Client() {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
    bool connect(const std::vector<const char*>& wanted) {
        subscriptions = wanted;
        if (mosquitto_connect(mosq, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_loop_start(mosq);
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [this] { return subscribed; });
    }
    void publish(const char* topic, const void* data, size_t size, int qos = 0) {
        mosquitto_publish(mosq, nullptr, topic, int(size), data, qos, false);
    }
    bool next(std::string& topic, std::vector<uint8_t>& payload, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, timeout, [this] { return !topics.empty(); })) return false;
        topic = std::move(topics.front());
        payload = std::move(payloads.front());
        topics.erase(topics.begin());
        payloads.erase(payloads.begin());
        return true;
    }
    std::function<void(const std::string&, const uint8_t*, size_t)> handler;  // instead of the mailbox

private:
    static void onConnect(mosquitto* m, void* self, int rc) {
        auto* c = static_cast<Client*>(self);
        if (rc != 0) return;
        int mid = 0;
        for (const char* t : c->subscriptions) mosquitto_subscribe(m, &mid, t, 0);
        if (c->subscriptions.empty()) {
            std::lock_guard<std::mutex> guard(c->lock);
            c->subscribed = true;
            c->changed.notify_all();
        }
    }
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
        auto* c = static_cast<Client*>(self);
        const auto* bytes = static_cast<const uint8_t*>(m->payload);
        if (c->handler) {
            c->handler(m->topic, bytes, size_t(m->payloadlen));
            return;
        }
        std::lock_guard<std::mutex> guard(c->lock);
        c->topics.emplace_back(m->topic);
        c->payloads.emplace_back(bytes, bytes + m->payloadlen);
        c->changed.notify_all();
    }

    mosquitto* mosq;
    std::vector<const char*> subscriptions;
    std::mutex lock;
    std::condition_variable changed;
    bool subscribed = false;
    std::vector<std::string> topics;
    std::vector<std::vector<uint8_t>> payloads;
};

std::vector<uint8_t> chunk(const std::vector<uint8_t>& image, uint32_t index, bool last) {
    return makeChunk(index, last ? kLastChunkFlag : 0, &image[size_t(index) * kBlockSize]);
}

// Stop-and-wait; the first chunk is repeated until the receiver answers.
int send(const std::string& imagePath) {
    const auto image = readAll(imagePath);
    if (image.size() != kImageSize) return 2;
    Client client("FirmwareSender", "bench-sender-" + std::to_string(::getpid()));
    if (!client.connect({kTopicChunkResponse, kTopicStatus})) return 1;
    std::string topic;
    std::vector<uint8_t> payload;
    // Wake the receiver first, outside the timing: a bad chunk gets its error.
    for (int i = 0; i < 100; ++i) {
        client.publish(kTopicChunkPut, "x", 1);
        if (client.next(topic, payload, std::chrono::milliseconds(200))) break;
    }
    while (client.next(topic, payload, std::chrono::milliseconds(100))) {
    }
    std::vector<std::vector<uint8_t>> chunks;
    for (uint32_t i = 0; i < kBlockCount; ++i) chunks.push_back(chunk(image, i, i + 1 == kBlockCount));
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kBlockCount; ++i) {
        client.publish(kTopicChunkPut, chunks[i].data(), chunks[i].size());
        for (;;) {
            if (!client.next(topic, payload, std::chrono::seconds(30))) return 1;
            if (i + 1 < kBlockCount && topic == kTopicChunkResponse) break;
            if (topic == kTopicStatus) {
                const std::string status(payload.begin(), payload.end());
                if (i + 1 < kBlockCount || status.rfind("Error", 0) == 0) {
                    std::fprintf(stderr, "updater-bench: %s at block %u\n", status.c_str(), i);
                    return 1;
                }
                std::printf("seconds: %.4f\nstatus: %s\n", since(start), status.c_str());
                return 0;
            }
        }
    }
    return 1;
}

// Answers every chunk with its CRC-32, the last with "Success".
int acknowledge() {
    Client client("Updater", "bench-acker");
    client.handler = [&](const std::string& topic, const uint8_t* p, size_t n) {
        if (topic != kTopicChunkPut) return;
        if (n != 8 + kBlockSize) {
            static const char error[] = "Error: Bad chunk size!";
            client.publish(kTopicStatus, error, sizeof error - 1, 1);
        } else if ((p[0] & 2) != 0) {
            client.publish(kTopicStatus, "Success", 7, 1);
        } else {
            uint8_t ack[4];
            writeLe32(ack, crc32(0, p + 8, kBlockSize));
            client.publish(kTopicChunkResponse, ack, 4);
        }
    };
    if (!client.connect({kTopicChunkPut})) return 1;
    for (;;) ::pause();
}

// One burn as the burner makes it: open without create, seek, one write,
// flush, fsync, close, sync.
bool burnBlock(const std::string& partition, const uint8_t* data, uint32_t index) {
    const int fd = ::open(partition.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "wb");
    bool ok = std::fseek(f, long(index) * kBlockSize, SEEK_SET) == 0 && std::fwrite(data, 1, kBlockSize, f) == kBlockSize;
    ok = std::fflush(f) == 0 && ok;
    if (::fsync(fd) != 0 && errno != EINVAL) ok = false;
    ok = std::fclose(f) == 0 && ok;
    ::sync();
    return ok;
}

uint64_t readBack(const std::string& partition) {
    FILE* f = std::fopen(partition.c_str(), "rbe");
    if (f == nullptr) return 0;
    std::vector<uint8_t> buffer(kBlockSize);
    size_t got = std::fread(buffer.data(), 1, kBlockSize, f);
    std::memset(buffer.data() + 32, 0xFF, 16);
    uint64_t crc = crc64Update(buffer.data(), uint32_t(got), 0);
    while ((got = std::fread(buffer.data(), 1, 4096, f)) > 0) crc = crc64Update(buffer.data(), uint32_t(got), crc);
    std::fclose(f);
    return crc64Final(crc);
}

int burnAlone(const std::string& partition) {
    const std::vector<uint8_t> block(kBlockSize, 0xA5);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kBlockCount; ++i)
        if (!burnBlock(partition, block.data(), i)) return 1;
    std::printf("seconds: %.4f\n", since(start));
    return 0;
}

int readBackAlone(const std::string& partition) {
    const auto start = Clock::now();
    const uint64_t crc = readBack(partition);
    std::printf("seconds: %.4f\ncrc64: %016llx\n", since(start), static_cast<unsigned long long>(crc));
    return 0;
}

// The design's receiver in its simplest form: copy the chunk, join the
// previous writer, start a writer that burns it, acknowledge; the last
// chunk's writer rewrites block 0, reads the partition back and reports.
int receiver(const std::string& partition) {
    Client client("Updater", "bench-receiver");
    std::thread writer;
    std::vector<uint8_t> copy;
    client.handler = [&](const std::string& topic, const uint8_t* p, size_t n) {
        if (topic != kTopicChunkPut) return;
        if (n != 8 + kBlockSize || readLe32(p + 4) != kBlockSize) {
            static const char error[] = "Error: Bad chunk size!";
            client.publish(kTopicStatus, error, sizeof error - 1, 1);
            return;
        }
        if (writer.joinable()) writer.join();
        copy.assign(p, p + n);
        writer = std::thread([&client, &copy, &partition] {
            const uint32_t index = chunkBlockIndex(copy.data());
            bool ok = burnBlock(partition, &copy[8], index);
            if ((copy[0] & 2) != 0) {
                std::vector<uint8_t> block0(kBlockSize);
                FILE* f = std::fopen(partition.c_str(), "rbe");
                ok = ok && f != nullptr && std::fread(block0.data(), 1, kBlockSize, f) == kBlockSize;
                if (f != nullptr) std::fclose(f);
                ok = ok && burnBlock(partition, block0.data(), 0);
                ok = ok && readBack(partition) == readLe64(&block0[32]);
                const char* status = ok ? "Success" : "Error: Bad firmware crc!";
                client.publish(kTopicStatus, status, std::strlen(status), 1);
            }
        });
        if ((p[0] & 2) == 0) {
            uint8_t ack[4];
            writeLe32(ack, crc32(0, p + 8, kBlockSize));
            client.publish(kTopicChunkResponse, ack, 4);
        }
    };
    if (!client.connect({kTopicChunkPut})) return 1;
    for (;;) ::pause();
}

long long threadSum(int pid, const char* key) {
    long long sum = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0) sum += std::atoll(line.c_str() + std::strlen(key));
    }
    ::closedir(d);
    return sum;
}

long long cpuMs(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atoll(f.c_str());
        if (i == 15) stime = std::atoll(f.c_str());
    }
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

int usage(int pid, int seconds) {
    const long long cpu0 = cpuMs(pid);
    const long long switches0 = threadSum(pid, "voluntary_ctxt_switches:") + threadSum(pid, "nonvoluntary_ctxt_switches:");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long cpu1 = cpuMs(pid);
    const long long switches1 = threadSum(pid, "voluntary_ctxt_switches:") + threadSum(pid, "nonvoluntary_ctxt_switches:");
    std::printf("cpu_ms: %lld\nswitches: %lld\n", cpu1 - cpu0, switches1 - switches0);
    return 0;
}

int peak(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) {
            std::printf("kib: %lld\n", std::atoll(line.c_str() + 6));
            return 0;
        }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const std::string arg = argc > 2 ? argv[2] : "";
    if (command == "install" || command == "transfer") return send(arg);
    if (command == "ack") return acknowledge();
    if (command == "receiver") return receiver(arg);
    if (command == "burn") return burnAlone(arg);
    if (command == "readback") return readBackAlone(arg);
    if (command == "usage" && argc > 3) return usage(std::atoi(argv[2]), std::atoi(argv[3]));
    if (command == "peak") return peak(std::atoi(arg.c_str()));
    std::fprintf(stderr, "usage: see the head of bench/updater-bench.cpp\n");
    return 2;
}
