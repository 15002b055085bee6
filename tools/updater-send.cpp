// SPDX-License-Identifier: MIT
// updater-send: installs a firmware image through the updater daemon, the
// way the device's sending service does: chunk by chunk, stop-and-wait,
// each acknowledgement checked against the block's CRC-32.
#include "checksum/Crc.h"
#include "tools/HostMqttClient.h"
#include "tools/ToolOptions.h"
#include "update/ChunkMessage.h"
#include "update/ImageHeader.h"
#include "update/StatusTexts.h"
#include "update/Topics.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kProgram[] = "updater-send";
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRestart = 3;
constexpr char kDefaultIdentity[] = "FirmwareSender";
// The last chunk goes again when no final status came within this time.
constexpr auto kLastChunkResend = std::chrono::seconds(15);

const char kUsage[] =
    "usage: updater-send [--socket PATH | --host H --port P]\n"
    "                    [--identity NAME [--key-dir DIR] | --user U --password-file F | --anonymous]\n"
    "                    [--from N] [--retry-time S] [--ack-wait MS] [--status-time S]\n"
    "                    [--connect-time S] [--quiet] [--force] IMAGE\n"
    "\n"
    "Installs IMAGE (exactly 14876672 bytes, a well-formed header and checksum)\n"
    "through the updater daemon.\n"
    "\n"
    "  --socket PATH       the broker's Unix socket (default: %s)\n"
    "  --host H            the broker's host over TCP (default 127.0.0.1)\n"
    "  --port P            the broker's TCP port (default 1883); --host or --port\n"
    "                      selects TCP\n"
    "  --identity NAME     log in as this local identity, with the password derived\n"
    "                      from its key file NAME.key in the key folder\n"
    "                      (default FirmwareSender)\n"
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
    "  --force             send an image whose header or checksum is wrong (for tests)\n"
    "\n"
    "Numbers are decimal or 0x hex. Exit status: 0 \"Success\"; 3 \"Restart\": the\n"
    "image is installed and the device must restart with migrated settings (the\n"
    "versions document is printed); 1 a malformed image, an error text, a timeout\n"
    "or a refused connection; 2 bad usage.\n";

struct Options {
    HostMqttEndpoint broker;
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
    bool force = false;
    std::string image;
};

int fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return kExitFailed;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// Reads the whole file with one read where the kernel allows it, and
// flushes the file's own dirty pages, so that the device's first
// system-wide sync does not pay for an image written just before. Empty
// with a reason in error when the file cannot be an image.
std::vector<uint8_t> readImage(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return {};
    }
    // One byte more than an image tells a longer file from a whole image.
    std::vector<uint8_t> image(size_t(kImageSize) + 1);
    size_t got = 0;
    while (got < image.size()) {
        const ssize_t n = ::read(fd, image.data() + got, image.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        got += size_t(n);
    }
    // Only an optimisation: a pipe or a read-only file system cannot flush,
    // and the device syncs everything all the same.
    (void)::fdatasync(fd);
    ::close(fd);
    if (got != kImageSize) {
        error = path + " holds " + (got > kImageSize ? "more than " + std::to_string(kImageSize) : std::to_string(got)) +
                " bytes; an image is exactly " + std::to_string(kImageSize) + " (0xE30000)";
        return {};
    }
    image.resize(kImageSize);
    return image;
}

// The daemon's own rules for block 0, and the checksum rule it verifies
// after the last block: a refusal here saves a whole transfer.
std::string whatIsWrong(const std::vector<uint8_t>& image) {
    const ImageHeader header = ImageHeader::fromBytes(image.data());
    if (!isAcceptableBlock0(header)) {
        if (header.magic != kImageMagic) return "its magic is " + hex(header.magic) + ", not " + hex(kImageMagic);
        return "its size words " + hex(header.sizeWord1) + " and " + hex(header.sizeWord2) + " are not both within " +
               hex(kSizeWordMin) + ".." + hex(kSizeWordMax);
    }
    const uint64_t computed = imageChecksum(image.data(), image.size());
    if (computed != header.imageCrc64)
        return "its stored checksum " + hex(header.imageCrc64) + " is not the content's " + hex(computed);
    return "";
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
                std::fprintf(stderr, "%s: %u/%u blocks (%u%%), %.1f MB/s\n", kProgram, done, total, done * 100 / total,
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

// The status texts that end a transfer: a refusal of the chunk being sent,
// or the outcome of the writer.
bool refusesChunk(const std::string& status, uint32_t index) {
    // The sender builds every chunk whole and within range, so "Bad chunk
    // size!" and "Out of range!" refuse somebody else's message; block 0
    // alone undergoes the header rule.
    return index == 0 && status == errorStatus(kErrorBlockInvalid);
}
bool isWriterFailure(const std::string& status) { return status == errorStatus(kErrorReflash); }
bool isFinalStatus(const std::string& status) {
    return status == kStatusSuccess || status == kStatusRestart || isWriterFailure(status) ||
           status == errorStatus(kErrorFinalize) || status == errorStatus(kErrorBadFirmwareCrc);
}

class Install {
public:
    Install(HostMqttClient& broker, const Options& settings, const std::vector<uint8_t>& content)
        : client(broker), options(settings), image(content), message(kChunkSize) {}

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
    const uint8_t* block(uint32_t index) const { return &image[size_t(index) * kBlockSize]; }

    // Builds the chunk in the one message buffer (the library copies it on publish).
    bool publishChunk(uint32_t index, bool last) {
        message[0] = last ? kLastChunkFlag : 0;
        message[1] = uint8_t(index), message[2] = uint8_t(index >> 8), message[3] = uint8_t(index >> 16);
        writeLe32(&message[4], kBlockSize);
        std::memcpy(&message[kChunkHeaderSize], block(index), kBlockSize);
        return client.publish(kTopicChunkPut, message);
    }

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
        std::vector<uint8_t> expected;
        const auto giveUp = Clock::now() + std::chrono::seconds(options.retrySeconds);
        for (bool first = true; Clock::now() < giveUp; first = false) {
            if (!first) {
                const int result = sendPreviousAgain();
                if (result != 0) return result;
            }
            // Not handed over (no connection at this moment): the wait
            // below runs out and the block goes again.
            (void)publishChunk(index, false);
            if (expected.empty()) {  // while the chunk travels
                expected.resize(4);
                writeLe32(expected.data(), crc32(0, block(index), kBlockSize));
            }
            const auto resend = std::min(giveUp, Clock::now() + milliseconds(options.ackWaitMs));
            // A wrong acknowledgement (a late duplicate of the previous
            // block's, or corrupted) or an error about somebody else's
            // message sends the block again only when this attempt's wait
            // is over, so that stray replies do not start a storm.
            while (const auto m = client.next(resend)) {
                if (m->topic == kTopicChunkResponse && m->payload == expected) {
                    acknowledged = index;
                    return 0;
                }
                if (m->topic == kTopicStatus) {
                    const std::string status = m->text();
                    if (refusesChunk(status, index) || isWriterFailure(status))
                        return fail("block " + std::to_string(index) + ": " + status);
                }
            }
        }
        return fail("block " + std::to_string(index) + " was not acknowledged within " +
                    std::to_string(options.retrySeconds) + " s");
    }

    // The last chunk gets no acknowledgement; its outcome is the status. A
    // lost last chunk is sent again: finalising twice gives the same image.
    int sendLast(uint32_t index) {
        const auto giveUp = Clock::now() + std::chrono::seconds(options.statusSeconds);
        for (bool first = true; Clock::now() < giveUp; first = false) {
            if (!first) {
                const int result = sendPreviousAgain();
                if (result != 0) return result;
            }
            (void)publishChunk(index, true);
            const auto resend = std::min<Clock::time_point>(giveUp, Clock::now() + kLastChunkResend);
            while (const auto m = client.next(resend)) {
                if (m->topic == kTopicDowngradeVersions) {
                    std::printf("%s\n", m->text().c_str());
                    std::fflush(stdout);
                } else if (m->topic == kTopicStatus) {
                    const std::string status = m->text();
                    if (!isFinalStatus(status)) continue;
                    if (status == kStatusSuccess) return kExitSuccess;
                    if (status == kStatusRestart) {
                        std::fprintf(stderr, "%s: Restart: installed; the device must restart with migrated settings\n",
                                     kProgram);
                        return kExitRestart;
                    }
                    return fail(status);
                }
            }
        }
        return fail("no final status within " + std::to_string(options.statusSeconds) + " s");
    }

    HostMqttClient& client;
    const Options& options;
    const std::vector<uint8_t>& image;
    std::vector<uint8_t> message;
    std::optional<uint32_t> acknowledged;  // the last block acknowledged
};

int usage(const std::string& why) { return usageError(kProgram, why); }

// Reads the options into o; the exit status of bad usage or --help, or nothing to go on.
std::optional<int> parseOptions(int argc, char** argv, Options& o) {
    enum : int { kSocket = 256, kHost, kPort, kIdentity, kKeyDir, kUser, kPasswordFile, kPassword, kAnonymous,
                 kFrom, kRetryTime, kAckWait, kStatusTime, kConnectTime, kQuiet, kForce };
    static const option kLongOptions[] = {
        {"socket", required_argument, nullptr, kSocket},
        {"host", required_argument, nullptr, kHost},
        {"port", required_argument, nullptr, kPort},
        {"identity", required_argument, nullptr, kIdentity},
        {"key-dir", required_argument, nullptr, kKeyDir},
        {"user", required_argument, nullptr, kUser},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"password", optional_argument, nullptr, kPassword},
        {"anonymous", no_argument, nullptr, kAnonymous},
        {"from", required_argument, nullptr, kFrom},
        {"retry-time", required_argument, nullptr, kRetryTime},
        {"ack-wait", required_argument, nullptr, kAckWait},
        {"status-time", required_argument, nullptr, kStatusTime},
        {"connect-time", required_argument, nullptr, kConnectTime},
        {"quiet", no_argument, nullptr, kQuiet},
        {"force", no_argument, nullptr, kForce},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    o.broker.socketPath = UPDATER_MQTT_SOCKET;
    bool socketGiven = false, tcpGiven = false;
    // Numbers: the option, its text, its range and where it goes.
    auto number = [&](const char* name, uint64_t low, uint64_t high, auto& into) -> std::optional<int> {
        const NumberOption n = parseNumberOption(name, optarg, low, high);
        if (!n.value) return usage(n.error);
        into = static_cast<std::remove_reference_t<decltype(into)>>(*n.value);
        return std::nullopt;
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        std::optional<int> bad;
        switch (c) {
        case 'h':
            std::printf(kUsage, *UPDATER_MQTT_SOCKET ? UPDATER_MQTT_SOCKET : "none, TCP");
            return 0;
        case 'V': return printVersion(kProgram);
        case kSocket: o.broker.socketPath = optarg; socketGiven = true; break;
        case kHost: o.broker.host = optarg; tcpGiven = true; break;
        case kPort: bad = number("--port", 1, 65535, o.broker.port); tcpGiven = true; break;
        case kIdentity: o.identity = optarg; break;
        case kKeyDir: o.keyDir = optarg; break;
        case kUser: o.user = optarg; break;
        case kPasswordFile: o.passwordFile = optarg; break;
        case kPassword:
            return usage("no password on the command line, where every local user can read it: use --password-file");
        case kAnonymous: o.anonymous = true; break;
        case kFrom: bad = number("--from", 0, kBlockCount - 1, o.from); break;
        case kRetryTime: bad = number("--retry-time", 1, 86400, o.retrySeconds); break;
        case kAckWait: bad = number("--ack-wait", 10, 600000, o.ackWaitMs); break;
        case kStatusTime: bad = number("--status-time", 1, 86400, o.statusSeconds); break;
        case kConnectTime: bad = number("--connect-time", 1, 86400, o.connectSeconds); break;
        case kQuiet: o.quiet = true; break;
        case kForce: o.force = true; break;
        case ':': return usage(std::string(argv[optind - 1]) + " needs a value");
        default: return usage("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
        if (bad) return bad;
    }
    if (optind == argc) return usage("no IMAGE given");
    if (optind + 1 < argc) return usage("one IMAGE only, not also '" + std::string(argv[optind + 1]) + "'");
    o.image = argv[optind];
    if (socketGiven && tcpGiven) return usage("--socket, or --host and --port for TCP: not both");
    if (tcpGiven) o.broker.socketPath.clear();
    if (o.user.empty() != o.passwordFile.empty()) return usage("--user and --password-file go together");
    if (o.anonymous && !o.user.empty()) return usage("--anonymous or --user: not both");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const auto status = parseOptions(argc, argv, o)) return *status;

    std::string error;
    const std::vector<uint8_t> image = readImage(o.image, error);
    if (image.empty()) return fail(error);
    const std::string wrong = whatIsWrong(image);
    if (!wrong.empty()) {
        if (!o.force) return fail(o.image + " is not a well-formed image: " + wrong + "; nothing was sent");
        std::fprintf(stderr, "%s: sending all the same (--force): %s\n", kProgram, wrong.c_str());
    }

    HostMqttSettings settings;
    // The device's broker binds the client id to the user name, so this id
    // counts only on a broker that does not: there two senders must not push
    // each other off.
    settings.clientId = o.identity + "-" + std::to_string(::getpid());
    settings.endpoint = o.broker;
    settings.subscriptions = {kTopicChunkResponse, kTopicStatus, kTopicDowngradeVersions};
    if (!o.user.empty()) {
        std::ifstream pw(o.passwordFile);
        if (!pw || !std::getline(pw, settings.password) || settings.password.empty())
            return fail("cannot read a password from " + o.passwordFile);
        settings.user = o.user;
    } else if (!o.anonymous) {
        auto credentials = localAccountCredentials(o.identity, o.keyDir);
        if (!credentials) return fail("no credentials for identity '" + o.identity + "' (its key file in " + o.keyDir + ")");
        settings.user = credentials->user;
        settings.password = credentials->password;
        std::fill(credentials->password.begin(), credentials->password.end(), '\0');
    }
    HostMqttClient client(std::move(settings));
    const HostMqttConnectResult connected = client.connect(std::chrono::seconds(o.connectSeconds));
    if (!connected) return fail(connected.error);
    client.drop();
    return Install(client, o, image).run();
}
