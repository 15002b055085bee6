// SPDX-License-Identifier: MIT
// updater-send: installs a firmware image through the updater daemon, the
// way the device's sending service does: chunk by chunk, stop-and-wait,
// each acknowledgement checked against the block's CRC-32.
#include "bus/MqttClient.h"
#include "checksum/Crc.h"
#include "platform/mqtt/LocalAccount.h"
#include "update/ChunkMessage.h"
#include "update/Topics.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mosquitto.h>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRestart = 3;
constexpr char kDefaultIdentity[] = "FirmwareSender";

const char kUsage[] =
    "usage: updater-send [options] IMAGE\n"
    "\n"
    "Installs IMAGE (exactly 14876672 bytes) through the updater daemon.\n"
    "\n"
    "  --host H            broker host (default 127.0.0.1 with --port)\n"
    "  --port P            broker port (default 1883 with --host)\n"
    "                      without either: the broker's socket \"" UPDATER_MQTT_SOCKET "\"\n"
    "  --identity NAME     log in as this local identity, with the password derived\n"
    "                      from its key file NAME.key in the key folder\n"
    "                      (default " "FirmwareSender" ")\n"
    "  --key-dir DIR       the key folder (default " UPDATER_MQTT_KEY_DIR ")\n"
    "  --user NAME --password-file FILE\n"
    "                      log in with this user name and the password in FILE\n"
    "  --anonymous         log in without credentials\n"
    "  --from N            resume at block N (block 0 is sent first all the same)\n"
    "  --retry-time S      give up a block after S seconds of resending (default 20)\n"
    "  --ack-wait MS       resend a block after MS ms without acknowledgement (default 1000)\n"
    "  --status-time S     wait S seconds for the final status (default 60)\n"
    "  --connect-time S    wait S seconds for the broker to accept us (default 10)\n"
    "  --quiet             no progress output\n"
    "\n"
    "Exit status: 0 \"Success\"; 3 \"Restart\": the image is installed and the device\n"
    "must restart with migrated settings (the versions document is printed);\n"
    "1 an error text, a timeout or a refused connection; 2 bad usage.\n";

struct Options {
    std::string host;  // none given: the socket
    int port = -1;
    std::string identity = kDefaultIdentity;
    std::string keyDir = UPDATER_MQTT_KEY_DIR;
    std::string user;
    std::string passwordFile;
    bool anonymous = false;
    uint32_t from = 0;
    int retrySeconds = 20;
    int ackWaitMs = 1000;
    int statusSeconds = 60;
    int connectSeconds = 10;
    bool quiet = false;
    std::string image;
};

struct Message {
    std::string topic;
    std::vector<uint8_t> payload;
};

// The broker link: libmosquitto's own network thread, which also
// reconnects by itself; subscriptions are renewed on every connection.
class Link {
public:
    explicit Link(const std::string& clientId) {
        mosquitto_lib_init();
        mosq = mosquitto_new(clientId.c_str(), true, this);
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_reconnect_delay_set(mosq, 1, 2, false);
        mosquitto_connect_callback_set(mosq, &Link::onConnect);
        mosquitto_message_callback_set(mosq, &Link::onMessage);
    }
    ~Link() {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
        mosquitto_lib_cleanup();
    }
    void credentials(const std::string& user, const std::string& password) {
        mosquitto_username_pw_set(mosq, user.c_str(), password.c_str());
    }
    // Connects and waits for the broker's answer; the CONNACK code, or -1.
    int connect(const std::string& host, int port, milliseconds timeout) {
        mosquitto_connect_async(mosq, host.c_str(), port, 30);
        mosquitto_loop_start(mosq);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, timeout, [this] { return connack != -1; });
        return connack;
    }
    bool publish(const char* topic, const std::vector<uint8_t>& payload) {
        return mosquitto_publish(mosq, nullptr, topic, int(payload.size()), payload.data(), 0, false) ==
               MOSQ_ERR_SUCCESS;
    }
    // The next message until the deadline.
    bool next(Message& message, Clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_until(guard, deadline, [this] { return !inbox.empty(); })) return false;
        message = std::move(inbox.front());
        inbox.pop_front();
        return true;
    }
    void drop() {
        std::lock_guard<std::mutex> guard(lock);
        inbox.clear();
    }

private:
    static void onConnect(mosquitto* m, void* self, int rc) {
        auto* link = static_cast<Link*>(self);
        if (rc == 0) {
            for (const char* topic : {kTopicChunkResponse, kTopicStatus, kTopicDowngradeVersions})
                mosquitto_subscribe(m, nullptr, topic, 1);
        }
        std::lock_guard<std::mutex> guard(link->lock);
        if (link->connack == -1 || rc == 0) link->connack = rc;
        link->changed.notify_all();
    }
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
        auto* link = static_cast<Link*>(self);
        const auto* bytes = static_cast<const uint8_t*>(m->payload);
        std::lock_guard<std::mutex> guard(link->lock);
        link->inbox.push_back({m->topic, std::vector<uint8_t>(bytes, bytes + m->payloadlen)});
        link->changed.notify_all();
    }

    mosquitto* mosq;
    std::mutex lock;
    std::condition_variable changed;
    int connack = -1;
    std::deque<Message> inbox;
};

std::string textOf(const Message& m) { return std::string(m.payload.begin(), m.payload.end()); }

bool isFatalError(const std::string& status) {
    return status.rfind("Error: Couldn't reflash block!", 0) == 0;
}

// The errors a last chunk can end in; others refuse somebody else's message.
bool isFinalStatus(const std::string& status) {
    return status == "Success" || status == "Restart" || isFatalError(status) ||
           status == "Error: Couldn't finalize update!" || status == "Error: Bad firmware crc!";
}

class Progress {
public:
    Progress(bool silent, uint32_t blocks) : quiet(silent), total(blocks), terminal(::isatty(STDERR_FILENO) != 0) {}
    void update(uint32_t done) {
        if (quiet) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double mbPerSecond = seconds > 0 ? done * double(kBlockSize) / 1e6 / seconds : 0;
        const double left = done > 0 ? seconds * (total - done) / done : 0;
        if (terminal) {
            const int width = 30, filled = int(width * done / total);
            std::fprintf(stderr, "\r[%.*s%.*s] %3u/%u blocks %6.1f MB/s %5.1f s left", filled,
                         "##############################", width - filled, "..............................", done,
                         total, mbPerSecond, left);
            if (done == total) std::fputc('\n', stderr);
        } else {
            const uint32_t tenth = done * 10 / total;
            if (tenth > lastTenth || done == total) {
                lastTenth = tenth;
                std::fprintf(stderr, "updater-send: %u/%u blocks (%u%%), %.1f MB/s\n", done, total, done * 100 / total,
                             mbPerSecond);
            }
        }
    }

private:
    bool quiet;
    uint32_t total;
    bool terminal;
    uint32_t lastTenth = 0;
    Clock::time_point started = Clock::now();
};

std::vector<uint8_t> chunk(const std::vector<uint8_t>& image, uint32_t index, bool last) {
    return makeChunk(index, last ? kLastChunkFlag : 0, &image[size_t(index) * kBlockSize]);
}

int fail(const std::string& why) {
    std::fprintf(stderr, "updater-send: %s\n", why.c_str());
    return kExitFailed;
}

class Install {
public:
    Install(Link& broker, const Options& settings, const std::vector<uint8_t>& content)
        : link(broker), options(settings), image(content) {}

    int run() {
        std::vector<uint32_t> order{0};
        for (uint32_t i = options.from == 0 ? 1 : options.from; i < kBlockCount; ++i) order.push_back(i);
        Progress progress(options.quiet, uint32_t(order.size()));
        for (size_t n = 0; n + 1 < order.size(); ++n) {
            const int result = sendAcknowledged(order[n]);
            if (result != 0) return result;
            progress.update(uint32_t(n + 1));
        }
        const int result = sendLast(order.back());
        progress.update(uint32_t(order.size()));
        return result;
    }

private:
    // The daemon acknowledges a block once its burn has begun and finishes
    // that burn before it takes the next block. A daemon that died and came
    // back meanwhile may have lost the last block it acknowledged, so before
    // a block goes a second time, that one goes again (at most once).
    int sendPreviousAgain() {
        if (!acknowledged) return 0;
        const uint32_t index = *acknowledged;
        acknowledged.reset();
        return sendAcknowledged(index);
    }

    // Sends the block until its acknowledgement arrives, within the retry time.
    int sendAcknowledged(uint32_t index) {
        uint8_t expected[4];
        writeLe32(expected, crc32(0, &image[size_t(index) * kBlockSize], kBlockSize));
        const std::vector<uint8_t> message = chunk(image, index, false);
        const auto giveUp = Clock::now() + std::chrono::seconds(options.retrySeconds);
        for (bool first = true; Clock::now() < giveUp; first = false) {
            if (!first) {
                const int result = sendPreviousAgain();
                if (result != 0) return result;
            }
            link.publish(kTopicChunkPut, message);
            const auto resend = std::min(giveUp, Clock::now() + milliseconds(options.ackWaitMs));
            // A wrong acknowledgement (a late duplicate of the previous
            // block's, or corrupted) means the block goes again, but only
            // when this attempt's wait is over, so that stray replies do
            // not start a storm of resends.
            Message m;
            while (link.next(m, resend)) {
                if (m.topic == kTopicChunkResponse) {
                    if (m.payload != std::vector<uint8_t>(expected, expected + 4)) continue;
                    acknowledged = index;
                    return 0;
                }
                if (m.topic == kTopicStatus) {
                    const std::string status = textOf(m);
                    if (isFatalError(status)) return fail("block " + std::to_string(index) + ": " + status);
                    if (status.rfind("Error: ", 0) == 0) break;  // send again
                }
            }
        }
        return fail("block " + std::to_string(index) + " was not acknowledged within " +
                    std::to_string(options.retrySeconds) + " s");
    }

    // The last chunk gets no acknowledgement; its outcome is the status. A
    // lost last chunk is sent again: finalising twice gives the same image.
    int sendLast(uint32_t index) {
        const std::vector<uint8_t> message = chunk(image, index, true);
        const auto giveUp = Clock::now() + std::chrono::seconds(options.statusSeconds);
        for (bool first = true; Clock::now() < giveUp; first = false) {
            if (!first) {
                const int result = sendPreviousAgain();
                if (result != 0) return result;
            }
            link.publish(kTopicChunkPut, message);
            const auto resend = std::min(giveUp, Clock::now() + std::chrono::seconds(15));
            Message m;
            while (link.next(m, resend)) {
                if (m.topic == kTopicDowngradeVersions) {
                    std::printf("%s\n", textOf(m).c_str());
                    std::fflush(stdout);
                } else if (m.topic == kTopicStatus) {
                    const std::string status = textOf(m);
                    if (!isFinalStatus(status)) continue;
                    if (status == "Success") return kExitSuccess;
                    if (status == "Restart") {
                        std::fprintf(stderr, "updater-send: Restart: installed; the device must restart with migrated settings\n");
                        return kExitRestart;
                    }
                    return fail(status);
                }
            }
        }
        return fail("no final status within " + std::to_string(options.statusSeconds) + " s");
    }

    Link& link;
    const Options& options;
    const std::vector<uint8_t>& image;
    std::optional<uint32_t> acknowledged;  // the last block acknowledged
};

int usage(const std::string& why) {
    std::fprintf(stderr, "updater-send: %s\n\n%s", why.c_str(), kUsage);
    return kExitUsage;
}

bool toInt(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        long v = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--host" && more) {
            o.host = argv[++i];
        } else if (a == "--port" && more) {
            if (!toInt(argv[++i], 1, 65535, v)) return usage("--port takes 1 to 65535");
            o.port = int(v);
        } else if (a == "--identity" && more) {
            o.identity = argv[++i];
        } else if (a == "--key-dir" && more) {
            o.keyDir = argv[++i];
        } else if (a == "--user" && more) {
            o.user = argv[++i];
        } else if (a == "--password-file" && more) {
            o.passwordFile = argv[++i];
        } else if (a == "--anonymous") {
            o.anonymous = true;
        } else if (a == "--from" && more) {
            if (!toInt(argv[++i], 0, kBlockCount - 1, v)) return usage("--from takes a block, 0 to 226");
            o.from = uint32_t(v);
        } else if (a == "--retry-time" && more) {
            if (!toInt(argv[++i], 1, 86400, v)) return usage("--retry-time takes seconds");
            o.retrySeconds = int(v);
        } else if (a == "--ack-wait" && more) {
            if (!toInt(argv[++i], 10, 600000, v)) return usage("--ack-wait takes milliseconds");
            o.ackWaitMs = int(v);
        } else if (a == "--status-time" && more) {
            if (!toInt(argv[++i], 1, 86400, v)) return usage("--status-time takes seconds");
            o.statusSeconds = int(v);
        } else if (a == "--connect-time" && more) {
            if (!toInt(argv[++i], 1, 86400, v)) return usage("--connect-time takes seconds");
            o.connectSeconds = int(v);
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--password") {
            return usage("no password on the command line, where every local user can read it: use --password-file");
        } else if (!a.empty() && a[0] != '-' && o.image.empty()) {
            o.image = a;
        } else {
            return usage("unexpected argument '" + a + "'");
        }
    }
    if (o.image.empty()) return usage("no IMAGE given");
    // The broker's socket unless a TCP endpoint is asked for (port 0: the
    // host is the socket's path).
    if (o.host.empty() && o.port == -1 && *UPDATER_MQTT_SOCKET != '\0') {
        o.host = UPDATER_MQTT_SOCKET;
        o.port = 0;
    }
    if (o.host.empty()) o.host = "127.0.0.1";
    if (o.port == -1) o.port = 1883;
    if (o.user.empty() != o.passwordFile.empty()) return usage("--user and --password-file go together");

    std::ifstream in(o.image, std::ios::binary);
    if (!in) return fail("cannot read " + o.image);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() != kImageSize)
        return fail(o.image + " holds " + std::to_string(image.size()) + " bytes; an image is exactly " +
                    std::to_string(kImageSize) + " (0xE30000)");

    std::string user, password;
    if (!o.user.empty()) {
        std::ifstream pw(o.passwordFile);
        if (!pw || !std::getline(pw, password) || password.empty()) return fail("cannot read a password from " + o.passwordFile);
        user = o.user;
    } else if (!o.anonymous) {
        mqttKeyFolder = o.keyDir.c_str();
        char u[kMqttCredentialSize] = {}, p[kMqttCredentialSize] = {};
        if (BuildMqttLocalAccountCredentials(o.identity.c_str(), kMqttAccountSuffix, u, p) == 0)
            return fail("no credentials for identity '" + o.identity + "' (its key file in " + o.keyDir + ")");
        user = u;
        password = p;
        std::memset(p, 0, sizeof p);
    }

    // Two senders must never push each other off the broker.
    Link link(o.identity + "-" + std::to_string(::getpid()));
    if (!user.empty()) link.credentials(user, password);
    std::fill(password.begin(), password.end(), '\0');
    const int connack = link.connect(o.host, o.port, std::chrono::seconds(o.connectSeconds));
    if (connack != 0)
        return fail(connack == -1 ? "no broker answered at " + o.host + ":" + std::to_string(o.port)
                                  : std::string("the broker refused the connection: ") + mosquitto_connack_string(connack));
    link.drop();
    return Install(link, o, image).run();
}
