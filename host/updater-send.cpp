// SPDX-License-Identifier: MIT
// updater-send: installs a firmware image through the updater daemon, the
// way the device's sending service does: chunk by chunk, stop-and-wait,
// each acknowledgement checked against the block's CRC-32. Its options are
// read here; the sending is hostlib's (SendImage, Install).
#include "cli/ToolOptions.h"
#include "hostlib/InterruptWatch.h"
#include "hostlib/SendImage.h"
#include "update/ImageHeader.h"

#include <cstdio>
#include <getopt.h>
#include <optional>
#include <string>
#include <type_traits>

namespace {

constexpr char kProgram[] = "updater-send";
constexpr char kDefaultIdentity[] = "FirmwareSender";
// The daemon's own identity (its client id and user name): a sender that
// logged in as it would push the daemon off its session.
constexpr char kDaemonIdentity[] = "Updater";

const char kUsage[] =
    "usage: updater-send [--socket PATH | --host H --port P]\n"
    "                    [--identity NAME [--key-dir DIR] | --user U --password-file F | --anonymous]\n"
    "                    [--from N] [--retry-time S] [--ack-wait MS] [--status-time S]\n"
    "                    [--connect-time S] [--keepalive S] [--quiet] [--force] IMAGE\n"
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
    "  --keepalive S       the MQTT keepalive in seconds (default 30, at least 5)\n"
    "  --quiet             failures only: no progress, notes or Success line\n"
    "  --force             send an image whose header or checksum is wrong (for tests)\n"
    "\n"
    "Numbers are decimal or 0x hex. Exit status: 0 \"Success\"; 3 \"Restart\": the\n"
    "image is installed and the device must restart with migrated settings (the\n"
    "versions document is printed); 1 a malformed image, an error text, a timeout,\n"
    "a refused connection, another sender that took the session over or another\n"
    "install that ended first; 2 bad usage; 130, 143 stopped by SIGINT, SIGTERM.\n";

int usage(const std::string& why) { return usageError(kProgram, why); }

// Reads the options into o; the exit status of bad usage or --help, or nothing to go on.
std::optional<int> parseOptions(int argc, char** argv, SendOptions& o) {
    enum : int { kSocket = 256, kHost, kPort, kIdentity, kKeyDir, kUser, kPasswordFile, kPassword, kAnonymous,
                 kFrom, kRetryTime, kAckWait, kStatusTime, kConnectTime, kKeepalive, kQuiet, kForce };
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
        {"keepalive", required_argument, nullptr, kKeepalive},
        {"quiet", no_argument, nullptr, kQuiet},
        {"force", no_argument, nullptr, kForce},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    HostMqttEndpoint& broker = o.install.broker;
    broker.socketPath = UPDATER_MQTT_SOCKET;
    o.identity = kDefaultIdentity;
    o.keyDir = UPDATER_MQTT_KEY_DIR;
    bool identityGiven = false, socketGiven = false, tcpGiven = false;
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
        case kSocket: broker.socketPath = optarg; socketGiven = true; break;
        case kHost: broker.host = optarg; tcpGiven = true; break;
        case kPort: bad = number("--port", 1, 65535, broker.port); tcpGiven = true; break;
        case kIdentity: o.identity = optarg; identityGiven = true; break;
        case kKeyDir: o.keyDir = optarg; break;
        case kUser: o.user = optarg; break;
        case kPasswordFile: o.passwordFile = optarg; break;
        case kPassword:
            return usage("no password on the command line, where every local user can read it: use --password-file");
        case kAnonymous: o.anonymous = true; break;
        case kFrom: bad = number("--from", 0, kBlockCount - 1, o.install.from); break;
        case kRetryTime: bad = number("--retry-time", 1, 86400, o.install.retrySeconds); break;
        case kAckWait: bad = number("--ack-wait", 10, 600000, o.install.ackWaitMs); break;
        case kStatusTime: bad = number("--status-time", 1, 86400, o.install.statusSeconds); break;
        case kConnectTime: bad = number("--connect-time", 1, 86400, o.connectSeconds); break;
        // libmosquitto takes no keepalive below 5 s; the broker's own bound is 65535.
        case kKeepalive: bad = number("--keepalive", 5, 65535, o.install.keepaliveSeconds); break;
        case kQuiet: o.install.quiet = true; break;
        case kForce: o.force = true; break;
        default: return optionError(kProgram, c, argv, kLongOptions);
        }
        if (bad) return bad;
    }
    if (optind == argc) return usage("no IMAGE given");
    if (optind + 1 < argc) return usage("one IMAGE only, not also '" + std::string(argv[optind + 1]) + "'");
    o.image = argv[optind];
    if (socketGiven && tcpGiven) return usage("--socket, or --host and --port for TCP: not both");
    if (tcpGiven) broker.socketPath.clear();
    if (o.user.empty() != o.passwordFile.empty()) return usage("--user and --password-file go together");
    if (o.anonymous && !o.user.empty()) return usage("--anonymous or --user: not both");
    if (identityGiven && (o.anonymous || !o.user.empty()))
        return usage(std::string("--identity or ") + (o.anonymous ? "--anonymous" : "--user") + ": not both");
    if (identityGiven && o.identity.empty()) return usage("--identity takes a name");
    for (const std::string* name : {&o.identity, &o.user})
        if (*name == kDaemonIdentity)
            return usage(std::string(name == &o.user ? "--user " : "--identity ") + kDaemonIdentity +
                         " is the daemon's own: it would push the daemon off its session");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: they all inherit the blocked signals.
    InterruptWatch interrupts(kProgram);
    SendOptions o;
    if (const auto status = parseOptions(argc, argv, o)) return *status;
    return sendImage(kProgram, o, interrupts);
}
