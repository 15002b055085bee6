// SPDX-License-Identifier: MIT
// updater-bench: the pieces of the install benchmark, each timed alone.
//
//   updater-bench install IMAGE      send IMAGE to the daemon stop-and-wait
//                                    and time first chunk to final status
//   updater-bench transfer IMAGE     the same against a trivial acknowledger
//   updater-bench ack                the trivial acknowledger (runs until killed)
//   updater-bench receiver           a minimal receiver doing the daemon's
//                                    work the way the design asks (runs until killed)
//   updater-bench burn               227 burns through the burner (Updater)
//   updater-bench readback           the burner's verification read with CRC-64
//   updater-bench usage PID SECONDS  CPU ms and context switches of PID over SECONDS
//   updater-bench peak PID           VmHWM of PID in KiB
//
// The burner finds the partition as the daemon does, on the kernel command
// line. Every timed piece first flushes the system's dirty pages (sync), so
// that it starts from a clean page cache and pays for its own writes only.
// Times are printed as "seconds: S". Clients log in as FirmwareSender
// (senders) or Updater (receivers), with passwords derived here by the
// cheapest correct code (one libnettle HMAC), not by the daemon's: the
// minimal receiver stays a floor if the daemon's derivation grows.
#include "bus/MqttClient.h"
#include "checksum/Crc.h"
#include "update/ChunkMessage.h"
#include "update/Topics.h"
#include "update/Updater.h"

#include <algorithm>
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
#include <nettle/hmac.h>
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

// The account password of identity: base64url(HMAC-SHA256(its key file,
// identity + suffix)), as the broker's accounts were made; false without a
// 32-byte key.
bool credentials(const std::string& identity, std::string& password) {
    const std::string path = std::string(UPDATER_MQTT_KEY_DIR) + "/" + identity + ".key";
    uint8_t key[33];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, key, sizeof key);
    ::close(fd);
    if (got != 32) return false;
    const std::string message = identity + kMqttAccountSuffix;
    hmac_sha256_ctx context;
    uint8_t mac[SHA256_DIGEST_SIZE];
    hmac_sha256_set_key(&context, 32, key);
    hmac_sha256_update(&context, message.size(), reinterpret_cast<const uint8_t*>(message.data()));
    hmac_sha256_digest(&context, sizeof mac, mac);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    password.clear();
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t byte : mac) {
        bits = bits << 8 | byte;
        for (count += 8; count >= 6; count -= 6) password += kAlphabet[(bits >> (count - 6)) & 63];
    }
    if (count > 0) password += kAlphabet[(bits << (6 - count)) & 63];
    return true;
}

// A libmosquitto client on its threaded loop, with a mailbox.
class Client {
public:
    Client(const std::string& identity, const std::string& id) {
        mosquitto_lib_init();
        mosq = mosquitto_new(id.c_str(), true, this);
        std::string password;
        if (credentials(identity, password)) mosquitto_username_pw_set(mosq, identity.c_str(), password.c_str());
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
    ::sync();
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

// 227 burns of a pattern through the burner's own code.
int burnAlone() {
    Updater burner;
    const std::vector<uint8_t> block(kBlockSize, 0xA5);
    ::sync();
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kBlockCount; ++i)
        if (!burner.reflashBlock64k(block.data(), i)) return 1;
    std::printf("seconds: %.4f\n", since(start));
    return 0;
}

// The burner's verification alone; "valid" says whether the partition held
// a whole image (the read is the same either way).
int readBackAlone() {
    Updater burner;
    ::sync();
    const auto start = Clock::now();
    const bool valid = burner.verifyPartition();
    std::printf("seconds: %.4f\nvalid: %d\n", since(start), int(valid));
    return 0;
}

// Where one block's time goes in the receiver, in milliseconds: collected
// per block and printed (medians) on standard error after each install.
struct BlockTimes {
    std::vector<double> checksum, joinWait, copyAndStart, ackToNext, burn;
    void clear() { *this = BlockTimes{}; }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    void print() const {
        std::fprintf(stderr, "per block, median ms: checksum %.3f, join wait %.3f, copy and start %.3f, "
                             "ack to next chunk %.3f, burn %.3f\n",
                     median(checksum), median(joinWait), median(copyAndStart), median(ackToNext), median(burn));
    }
};

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The design's receiver in its simplest form, on the same burner: check the
// size, compute the checksum, join the previous writer, copy into the one
// buffer, start a writer that burns it, acknowledge; the last chunk's
// writer finalises, verifies and reports.
int receiver() {
    Client client("Updater", "bench-receiver");
    Updater burner;
    std::thread writer;
    std::vector<uint8_t> copy(kChunkSize);
    BlockTimes times;
    double lastBurn = -1;  // written by the writer, read after joining it
    Clock::time_point acked{};
    client.handler = [&](const std::string& topic, const uint8_t* p, size_t n) {
        if (topic != kTopicChunkPut) return;
        const auto arrived = Clock::now();
        if (n != kChunkSize || readLe32(p + 4) != kBlockSize || chunkBlockIndex(p) > kBlockCount) {
            static const char error[] = "Error: Bad chunk size!";
            client.publish(kTopicStatus, error, sizeof error - 1, 1);
            return;
        }
        if (chunkBlockIndex(p) == 0) times.clear();
        else if (acked != Clock::time_point{}) times.ackToNext.push_back(ms(acked, arrived));
        const bool last = chunkIsLast(p);
        const uint32_t checksum = last ? 0 : crc32(0, p + kChunkHeaderSize, kBlockSize);
        const auto summed = Clock::now();
        if (writer.joinable()) writer.join();
        const auto joined = Clock::now();
        if (lastBurn >= 0) times.burn.push_back(lastBurn);
        times.checksum.push_back(ms(arrived, summed));
        times.joinWait.push_back(ms(summed, joined));
        std::memcpy(copy.data(), p, n);
        writer = std::thread([&client, &copy, &burner, &lastBurn, &times] {
            const auto start = Clock::now();
            bool ok = burner.reflashBlock64k(&copy[kChunkHeaderSize], chunkBlockIndex(copy.data()));
            lastBurn = ms(start, Clock::now());
            if (chunkIsLast(copy.data())) {
                ok = ok && burner.finalize() && burner.verifyPartition();
                times.print();  // before the status, which ends the sender's clock
                const char* status = ok ? "Success" : "Error: Bad firmware crc!";
                client.publish(kTopicStatus, status, std::strlen(status), 1);
            }
        });
        // The last chunk's writer reads times: not touched after its start.
        acked = Clock::time_point{};
        if (!last) {
            times.copyAndStart.push_back(ms(joined, Clock::now()));
            uint8_t ack[4];
            writeLe32(ack, checksum);
            client.publish(kTopicChunkResponse, ack, 4);
            acked = Clock::now();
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

// CPU time of every thread of pid in nanoseconds, as the scheduler counts
// it (schedstat), not in clock ticks, which would round a few wake-ups to 0
// or 10 ms.
long long cpuNs(int pid) {
    long long sum = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long onCpu = 0;
        if (in >> onCpu) sum += onCpu;
    }
    ::closedir(d);
    return sum;
}

int usage(int pid, int seconds) {
    const long long cpu0 = cpuNs(pid);
    const long long switches0 = threadSum(pid, "voluntary_ctxt_switches:") + threadSum(pid, "nonvoluntary_ctxt_switches:");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long cpu1 = cpuNs(pid);
    const long long switches1 = threadSum(pid, "voluntary_ctxt_switches:") + threadSum(pid, "nonvoluntary_ctxt_switches:");
    std::printf("cpu_ms: %.2f\nswitches: %lld\n", double(cpu1 - cpu0) / 1e6, switches1 - switches0);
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
    if (command == "receiver") return receiver();
    if (command == "burn") return burnAlone();
    if (command == "readback") return readBackAlone();
    if (command == "usage" && argc > 3) return usage(std::atoi(argv[2]), std::atoi(argv[3]));
    if (command == "peak") return peak(std::atoi(arg.c_str()));
    std::fprintf(stderr, "usage: see the head of bench/updater-bench.cpp\n");
    return 2;
}
