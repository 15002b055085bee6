// SPDX-License-Identifier: MIT
// updater-bench: the pieces of the install benchmark, each timed alone.
//
//   updater-bench [--socket PATH | --host H --port P] [--key-dir DIR] COMMAND [ARG...]
//
//   install IMAGE      send IMAGE to the daemon stop-and-wait (the sender's
//                      own Install) and time first chunk to final status;
//                      "phases:" splits it at the first acknowledgement and
//                      the last chunk's send
//   transfer IMAGE     the same against a trivial acknowledger
//   ack                the trivial acknowledger (runs until killed)
//   receiver           a minimal receiver doing the daemon's work the way
//                      the design asks (runs until killed)
//   copying-receiver   the same, its log lines also on standard error, as
//                      the daemon's
//   burn               227 burns through the burner (Updater)
//   readback           the burner's verification read with CRC-64
//   usage PID SECONDS  CPU ms and context switches of PID over SECONDS
//   peak PID           VmHWM of PID in KiB
//
// The clients reach the broker as the daemon does, on its Unix socket
// (default UPDATER_MQTT_SOCKET; TCP in a build without one), or over TCP
// when --host or --port is given, and log in as FirmwareSender (senders) or
// Updater (receivers) with the account keys of --key-dir (default
// UPDATER_MQTT_KEY_DIR). The burner finds the partition as the daemon does,
// on the kernel command line. Every timed piece first flushes the system's
// dirty pages (sync), so that it starts from a clean page cache and pays for
// its own writes only. Times are printed as "seconds: S".
#include "bus/MqttClient.h"
#include "checksum/Crc.h"
#include "cli/ToolOptions.h"
#include "hostlib/HostMqttClient.h"
#include "hostlib/HostMqttLink.h"
#include "hostlib/Install.h"
#include "hostlib/SendLink.h"
#include "hostlib/SendOutput.h"
#include "hostlib/SendStatus.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Secret.h"
#include "update/ChunkMessage.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"
#include "update/Updater.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <getopt.h>
#include <nettle/hmac.h>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kProgram[] = "updater-bench";
constexpr seconds kConnectTime{10};

struct Options {
    HostMqttEndpoint broker;
    std::string keyDir = UPDATER_MQTT_KEY_DIR;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 1;
}

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The settings of a bench client logged in as identity, through the
// daemon's own derivation of the password.
std::optional<HostMqttSettings> clientSettings(const Options& o, const std::string& identity,
                                               std::vector<std::string> subscriptions) {
    const auto credentials = localAccountCredentials(identity, o.keyDir);
    if (!credentials) return std::nullopt;
    HostMqttSettings settings;
    settings.clientId = identity;
    settings.endpoint = o.broker;
    settings.user = credentials->user;
    settings.password = credentials->password;
    settings.subscriptions = std::move(subscriptions);
    settings.subscribeQos = 0;
    return settings;
}

// The minimal receiver's password: base64url(HMAC-SHA256(its key file,
// identity + suffix)) by the cheapest correct code, one libnettle HMAC on a
// key read with one read, and not by the daemon's derivation, so that the
// receiver stays a floor if the daemon's grows.
std::optional<std::string> floorPassword(const std::string& identity, const std::string& keyDir) {
    const std::string path = keyDir + "/" + identity + ".key";
    SecretBuffer<33> key;
    ssize_t got = -1;
    {
        const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) return std::nullopt;
        got = ::read(fd.get(), key.data(), key.size());
    }
    if (got != 32) return std::nullopt;
    const std::string message = identity + kMqttAccountSuffix;
    hmac_sha256_ctx context;
    const SecretGuard contextGuard(&context, sizeof context);
    SecretBuffer<SHA256_DIGEST_SIZE> mac;
    hmac_sha256_set_key(&context, 32, key.data());
    hmac_sha256_update(&context, message.size(), reinterpret_cast<const uint8_t*>(message.data()));
    hmac_sha256_digest(&context, mac.size(), mac.data());
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string password;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < mac.size(); ++i) {
        const uint8_t byte = mac.data()[i];
        bits = bits << 8 | byte;
        for (count += 8; count >= 6; count -= 6) password += kAlphabet[(bits >> (count - 6)) & 63];
    }
    if (count > 0) password += kAlphabet[(bits << (6 - count)) & 63];
    return password;
}

// The install's link with the bench's marks on it: the first
// acknowledgement taken, the last chunk handed over, the latest status taken.
class MarkedLink final : public SendLink {
public:
    explicit MarkedLink(SendLink& inner) : link(inner) {}

    bool sendMessage(const std::string& topic, const std::vector<uint8_t>& payload) override {
        if (!payload.empty() && chunkIsLast(payload.data())) lastSent = Clock::now();
        return link.sendMessage(topic, payload);
    }
    std::optional<HostMqttMessage> awaitMessage(Clock::time_point deadline) override {
        auto m = link.awaitMessage(deadline);
        if (m && m->topic == kTopicChunkResponse && firstAcked == Clock::time_point{}) firstAcked = Clock::now();
        if (m && m->topic == kTopicStatus) statusTaken = Clock::now();
        return m;
    }
    Clock::time_point sendTime() const override { return link.sendTime(); }
    uint32_t session() const override { return link.session(); }
    bool linkUp() const override { return link.linkUp(); }
    bool sessionTakenOver() const override { return link.sessionTakenOver(); }
    std::chrono::milliseconds takeStop() override { return link.takeStop(); }

    Clock::time_point firstAcked{}, lastSent{}, statusTaken{};

private:
    SendLink& link;
};

// The sender's own install (Install), each block sent once: the times are
// the device's, not those of resends.
int send(const Options& o, const std::string& imagePath) {
    const auto image = readAll(imagePath);
    if (image.size() != kImageSize) return fail(imagePath + " is not an image of " + std::to_string(kImageSize) + " bytes");
    auto settings = clientSettings(o, "FirmwareSender", {kTopicChunkResponse, kTopicStatus});
    if (!settings) return fail("no account key of FirmwareSender in " + o.keyDir);
    HostMqttClient client(std::move(*settings));
    if (const auto connected = client.connect(kConnectTime); !connected) return fail(connected.error);
    // Wake the receiver first, outside the timing: a bad chunk gets its error.
    for (int i = 0; i < 100; ++i) {
        if (!client.publish(kTopicChunkPut, "x", 1)) return fail("the client refused to publish");
        if (client.next(Clock::now() + milliseconds(200))) break;
    }
    while (client.next(Clock::now() + milliseconds(100))) {
    }
    InstallSettings install;
    install.broker = o.broker;
    install.ackWaitMs = 30000;
    install.retrySeconds = 30;
    install.statusSeconds = 30;
    install.lastChunkResend = seconds(30);
    install.quiet = true;
    SendOutput out(kProgram, true, kBlockCount);
    HostMqttLink mqtt(client);
    MarkedLink link(mqtt);
    Install sending(link, install, image, out, [] { return 0; });
    ::sync();
    const auto start = Clock::now();
    const int result = sending.run();
    if (result != kSendSuccess && result != kSendRestart) return result;
    const auto end = link.statusTaken;
    auto s = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("seconds: %.4f\nstatus: %s\n", s(start, end), sending.finalStatus().c_str());
    // Where the time went: to the first acknowledgement (which leaves
    // before its burn), then every block's burn but the last's, then the
    // last block's burn, finalisation and verification.
    std::printf("phases: %.4f %.4f %.4f\n", s(start, link.firstAcked), s(link.firstAcked, link.lastSent),
                s(link.lastSent, end));
    return 0;
}

// Answers every chunk with its CRC-32, the last with "Success".
int acknowledge(const Options& o) {
    auto settings = clientSettings(o, "Updater", {kTopicChunkPut});
    if (!settings) return fail("no account key of Updater in " + o.keyDir);
    HostMqttClient* client = nullptr;  // set before the loop thread starts
    settings->handler = [&client](const char* topic, const uint8_t* p, size_t n) {
        if (std::strcmp(topic, kTopicChunkPut) != 0) return;
        if (n != kChunkSize) {
            (void)client->publishText(kTopicStatus, errorStatus(kErrorBadChunkSize), 1);
        } else if (chunkIsLast(p)) {
            (void)client->publishText(kTopicStatus, kStatusSuccess, 1);
        } else {
            uint8_t ack[4];
            writeLe32(ack, crc32(0, p + kChunkHeaderSize, kBlockSize));
            (void)client->publish(kTopicChunkResponse, ack, sizeof ack);
        }
    };
    HostMqttClient acker(std::move(*settings));
    client = &acker;
    if (const auto connected = acker.connect(kConnectTime); !connected) return fail(connected.error);
    for (;;) ::pause();
}

// 227 burns of a pattern through the burner's own code.
int burnAlone() {
    Updater burner;
    const std::vector<uint8_t> block(kBlockSize, 0xA5);
    ::sync();
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kBlockCount; ++i)
        if (!burner.reflashBlock64k(block.data(), i)) return fail("block " + std::to_string(i) + " did not burn");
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
// writer finalises, verifies and reports. With copyLog its syslog lines
// (the burner's) are also written to standard error, as the daemon's are:
// what that copy costs where standard error is a file.
int receiver(const Options& o, bool copyLog) {
    if (copyLog) openlog("Updater", LOG_PERROR, LOG_USER);
    const auto password = floorPassword("Updater", o.keyDir);
    if (!password) return fail("no account key of Updater in " + o.keyDir);
    HostMqttSettings settings;
    settings.clientId = "Updater";
    settings.endpoint = o.broker;
    settings.user = "Updater";
    settings.password = *password;
    settings.subscriptions = {kTopicChunkPut};
    settings.subscribeQos = 0;

    HostMqttClient* client = nullptr;  // set before the loop thread starts
    Updater burner;
    std::thread writer;
    std::vector<uint8_t> copy(kChunkSize);
    BlockTimes times;
    double lastBurn = -1;  // written by the writer, read after joining it
    Clock::time_point acked{};
    settings.handler = [&](const char* topic, const uint8_t* p, size_t n) {
        if (std::strcmp(topic, kTopicChunkPut) != 0) return;
        const auto arrived = Clock::now();
        if (n != kChunkSize || chunkBlockSize(p) != kBlockSize) {
            (void)client->publishText(kTopicStatus, errorStatus(kErrorBadChunkSize), 1);
            return;
        }
        if (chunkBlockIndex(p) >= kBlockCount) {
            (void)client->publishText(kTopicStatus, errorStatus(kErrorOutOfRange), 1);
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
        writer = std::thread([client, &copy, &burner, &lastBurn, &times] {
            const auto start = Clock::now();
            const bool burned = burner.reflashBlock64k(&copy[kChunkHeaderSize], chunkBlockIndex(copy.data()));
            lastBurn = ms(start, Clock::now());
            if (chunkIsLast(copy.data())) {
                // Every block's burn failure shows in the verification.
                const char* error = nullptr;
                if (!burned) error = kErrorReflash;
                else if (!burner.finalize()) error = kErrorFinalize;
                else if (!burner.verifyPartition()) error = kErrorBadFirmwareCrc;
                times.print();  // before the status, which ends the sender's clock
                (void)client->publishText(kTopicStatus, error ? errorStatus(error) : std::string(kStatusSuccess), 1);
            }
        });
        // The last chunk's writer reads times: not touched after its start.
        acked = Clock::time_point{};
        if (!last) {
            times.copyAndStart.push_back(ms(joined, Clock::now()));
            uint8_t ack[4];
            writeLe32(ack, checksum);
            (void)client->publish(kTopicChunkResponse, ack, sizeof ack);
            acked = Clock::now();
        }
    };
    HostMqttClient mqtt(std::move(settings));
    client = &mqtt;
    if (const auto connected = mqtt.connect(kConnectTime); !connected) return fail(connected.error);
    for (;;) ::pause();
}

// Calls visit with the /proc folder of every thread of pid; false when pid is gone.
bool forEachThread(int pid, const std::function<void(const std::string&)>& visit) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    const Directory d(::opendir(dir.c_str()));
    if (!d) return false;
    while (dirent* e = ::readdir(d.get()))
        if (e->d_name[0] != '.') visit(dir + "/" + e->d_name);
    return true;
}

// Voluntary and involuntary context switches of every thread of pid.
long long contextSwitches(int pid) {
    long long sum = 0;
    const bool alive = forEachThread(pid, [&sum](const std::string& thread) {
        std::ifstream in(thread + "/status");
        std::string line;
        while (std::getline(in, line))
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
                if (line.rfind(key, 0) == 0) sum += std::atoll(line.c_str() + std::strlen(key));
    });
    return alive ? sum : -1;
}

// CPU time of every thread of pid in nanoseconds, as the scheduler counts
// it (schedstat), not in clock ticks, which would round a few wake-ups to 0
// or 10 ms.
long long cpuNs(int pid) {
    long long sum = 0;
    const bool alive = forEachThread(pid, [&sum](const std::string& thread) {
        std::ifstream in(thread + "/schedstat");
        long long onCpu = 0;
        if (in >> onCpu) sum += onCpu;
    });
    return alive ? sum : -1;
}

int usage(int pid, unsigned secondsToWatch) {
    const long long cpu0 = cpuNs(pid), switches0 = contextSwitches(pid);
    std::this_thread::sleep_for(seconds(secondsToWatch));
    const long long cpu1 = cpuNs(pid), switches1 = contextSwitches(pid);
    if (cpu0 < 0 || cpu1 < 0 || switches0 < 0 || switches1 < 0) return fail("no process " + std::to_string(pid));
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
    return fail("no peak RSS of process " + std::to_string(pid));
}

constexpr char kUsage[] =
    "usage: updater-bench [--socket PATH | --host H --port P] [--key-dir DIR] COMMAND [ARG...]\n"
    "  install IMAGE | transfer IMAGE | ack | receiver | copying-receiver | burn | readback | usage PID SECONDS |\n"
    "  peak PID\n"
    "  --socket PATH   the broker's Unix socket (default: %s)\n"
    "  --host H        the broker's host over TCP (default 127.0.0.1)\n"
    "  --port P        the broker's TCP port (default 1883); --host or --port means TCP\n"
    "  --key-dir DIR   the account keys (default %s)\n";

int usageFault(const std::string& why) { return usageError(kProgram, why); }

// Reads the options into o and leaves optind at the command; the exit
// status of bad usage or --help, or nothing to go on.
std::optional<int> parseOptions(int argc, char** argv, Options& o) {
    enum : int { kSocket = 256, kHost, kPort, kKeyDir };
    static const option kLongOptions[] = {
        {"socket", required_argument, nullptr, kSocket},   {"host", required_argument, nullptr, kHost},
        {"port", required_argument, nullptr, kPort},       {"key-dir", required_argument, nullptr, kKeyDir},
        {"help", no_argument, nullptr, 'h'},               {nullptr, 0, nullptr, 0},
    };
    o.broker.socketPath = UPDATER_MQTT_SOCKET;
    bool socketGiven = false, tcpGiven = false;
    opterr = 0;
    int c;
    // "+": the options end at the command.
    while ((c = getopt_long(argc, argv, "+:h", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
            std::printf(kUsage, *UPDATER_MQTT_SOCKET ? UPDATER_MQTT_SOCKET : "none, TCP", UPDATER_MQTT_KEY_DIR);
            return 0;
        case kSocket: o.broker.socketPath = optarg; socketGiven = true; break;
        case kHost: o.broker.host = optarg; tcpGiven = true; break;
        case kPort: {
            const NumberOption port = parseNumberOption("--port", optarg, 1, 65535);
            if (!port.value) return usageFault(port.error);
            o.broker.port = int(*port.value);
            tcpGiven = true;
            break;
        }
        case kKeyDir: o.keyDir = optarg; break;
        case ':': return usageFault(std::string(argv[optind - 1]) + " needs a value");
        default: return usageFault("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    if (socketGiven && tcpGiven) return usageFault("--socket, or --host and --port for TCP: not both");
    if (tcpGiven) o.broker.socketPath.clear();
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const auto status = parseOptions(argc, argv, o)) return *status;
    if (optind == argc) return usageFault("no COMMAND given");
    const std::string command = argv[optind];
    const std::vector<const char*> args(argv + optind + 1, argv + argc);
    // arity: how many arguments the command takes.
    auto expect = [&](size_t arity, const char* names) -> std::optional<int> {
        if (args.size() == arity) return std::nullopt;
        return usageFault(command + " takes " + (arity == 0 ? std::string("no arguments") : names));
    };
    auto pidOf = [&](const char* text) { return parseNumberOption("PID", text, 1, INT_MAX); };
    if (command == "install" || command == "transfer") {
        if (const auto bad = expect(1, "IMAGE")) return *bad;
        return send(o, args[0]);
    }
    if (command == "ack" || command == "receiver" || command == "copying-receiver" || command == "burn" ||
        command == "readback") {
        if (const auto bad = expect(0, "")) return *bad;
        if (command == "ack") return acknowledge(o);
        if (command == "receiver" || command == "copying-receiver") return receiver(o, command != "receiver");
        return command == "burn" ? burnAlone() : readBackAlone();
    }
    if (command == "usage") {
        if (const auto bad = expect(2, "PID SECONDS")) return *bad;
        const NumberOption pid = pidOf(args[0]);
        const NumberOption watch = parseNumberOption("SECONDS", args[1], 1, 3600);
        if (!pid.value || !watch.value) return usageFault(!pid.value ? pid.error : watch.error);
        return usage(int(*pid.value), unsigned(*watch.value));
    }
    if (command == "peak") {
        if (const auto bad = expect(1, "PID")) return *bad;
        const NumberOption pid = pidOf(args[0]);
        if (!pid.value) return usageFault(pid.error);
        return peak(int(*pid.value));
    }
    return usageFault("unknown command '" + command + "'");
}
