// SPDX-License-Identifier: MIT
// updater-provision: makes the local broker accounts of the device from the
// identity table: each identity's account key (HMAC-SHA256 of the device
// key and its name), the broker's password file (hashed by mosquitto_passwd)
// and ACL, and the broker configuration. Changes nothing when nothing in
// the table, the device key or the outputs asks for it.
#include "bus/MqttClient.h"
#include "cli/ToolOptions.h"
#include "platform/mqtt/LocalAccount.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Secret.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <optional>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <nettle/sha2.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <utility>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The largest message the identity table's topics carry is a chunk (8-byte
// header and a 64 KiB block); a packet of it adds its fixed header (at most
// 5 bytes), topic length (2), topic and packet id (2).
constexpr size_t kLargestPayload = 8 + 65536;
constexpr size_t kPacketOverhead = 5 + 2 + 2;
// Every listener is bounded, and together they stay below the broker's
// descriptors (LimitNOFILE=1024 in its drop-in) with room for its own
// (standard streams, listeners, log, persistence): idle or unauthenticated
// clients of one listener never keep the broker from accepting on another,
// and the daemon and the sending service, on a socket of their own, are
// never kept out by anybody else's connections.
constexpr int kMaxUpdaterConnections = 32;
constexpr int kMaxServicesConnections = 256;
constexpr int kMaxTcpConnections = 512;
constexpr int kBrokerDescriptors = 1024;
static_assert(kMaxUpdaterConnections + kMaxServicesConnections + kMaxTcpConnections <= kBrokerDescriptors - 128,
              "the listeners' bounds must leave the broker descriptors of its own");
// The broker applies these to every client, so to the device's other
// services as much as to the updater's identities: each is set where no
// ordinary service traffic reaches it, and only a flood does.
// - The largest packet: 1 MiB, some 16 chunks. The identities' topics carry at
//   most a chunk; another service's message of up to 1 MiB goes through,
//   and a huge packet (a 256 MiB CONNECT that declares its size up front)
//   is refused before the broker holds it.
// - Queued for a subscriber that is away or slow: 500 messages. mosquitto
//   2.0.11 holds a flood of chunks by this count alone (with max_queued_bytes
//   at 16 chunks it still queued 64 of them, at 64 chunks all 1,000), and
//   with Debian's 1,000 a client that publishes chunks faster than the
//   daemon reads grew the broker to a peak RSS of 70 MB, with 500 to 39 MB
//   (tests/e2e/broker-limits.sh). A service's subscriber away for 3 s while
//   300 messages are published gets all of them; an install keeps one
//   chunk in flight (a sender resends one that got no acknowledgement).
// - Bytes queued and in flight: 64 chunks' (4 MiB), as far as mosquitto
//   holds them; Debian sets no bound, and its 20 messages in flight stay.
constexpr size_t kMaxPacketSize = 1024 * 1024;
static_assert(kMaxPacketSize >= kLargestPayload + kPacketOverhead + 65535, "room for a chunk on the longest topic");
constexpr int kMaxQueuedMessages = 500;
constexpr size_t kMaxQueuedBytes = 64 * 65536;

// Debian's folder of settings for its broker, which its own mosquitto.conf
// includes; the configuration made here takes from it only what cannot open
// the broker to anybody (logging, persistence, limits, bridges).
const char kBrokerSettingsDir[] = "/etc/mosquitto/conf.d";

const char kUsage[] =
    "usage: updater-provision [--check] [--table FILE] [--device-key FILE] [--keys DIR] [--broker-dir DIR]\n"
    "                         [--socket PATH] [--services-socket PATH] [--loopback-socket PATH]\n"
    "                         [--broker-settings DIR]\n"
    "       updater-provision --password NAME [--table FILE] [--device-key FILE]\n"
    "       updater-provision --version\n"
    "\n"
    "  --check            write nothing; exit 0 when a run would change anything (or\n"
    "                     it cannot tell), 1 when everything is as the table says\n"
    "  --table FILE       the identity table (default " UPDATER_IDENTITY_TABLE_ETC "\n"
    "                     where there is one, otherwise " UPDATER_IDENTITY_TABLE ")\n"
    "  --device-key FILE  32 random bytes, made on first use, mode 0600\n"
    "                     (default " UPDATER_DEVICE_KEY ")\n"
    "  --keys DIR         where the account keys go (default " UPDATER_MQTT_KEY_DIR ")\n"
    "  --broker-dir DIR   where mosquitto.conf, passwords and acl go\n"
    "                     (default " UPDATER_BROKER_DIR ")\n"
    "  --socket PATH      the broker's Unix socket for the daemon and the sending\n"
    "                     service (default \"" UPDATER_MQTT_SOCKET "\"; empty: none)\n"
    "  --services-socket PATH\n"
    "                     the broker's Unix socket for the device's other services\n"
    "                     (default \"" UPDATER_SERVICES_SOCKET "\"; empty: none)\n"
    "  --loopback-socket PATH\n"
    "                     the broker's Unix socket behind 127.0.0.1:1883, which systemd\n"
    "                     holds and forwards (default \"" UPDATER_LOOPBACK_SOCKET "\";\n"
    "                     empty: the broker listens on 127.0.0.1:1883 itself)\n"
    "  --broker-settings DIR\n"
    "                     the administrator's broker settings, *.conf (default\n"
    "                     " "/etc/mosquitto/conf.d" "; empty: none): logging, persistence,\n"
    "                     limits and bridges are taken, a file with anything else is not\n"
    "  --password NAME    print the broker password of identity NAME (for mosquitto's\n"
    "                     clients) and change nothing; not for Updater or FirmwareSender,\n"
    "                     whose sessions a second login would take over\n"
    "  --version          print the version\n"
    "Relative paths are taken from the current folder. The broker's passwords are\n"
    "hashed by " UPDATER_MOSQUITTO_PASSWD ".\n";

struct Identity {
    std::string name;
    std::string systemUser;
    std::string keyGroup;  // may read the key file (mode 0640)
    std::vector<std::string> rules;  // "readwrite TOPIC", ...
};

bool fail(const std::string& why) {
    std::fprintf(stderr, "updater-provision: %s\n", why.c_str());
    return false;
}

// --check: nothing is written, each difference from what a run would make
// is named (the journal then says why provisioning runs).
bool checkOnly = false;
bool wouldChange = false;
void differs(const std::string& what) {
    wouldChange = true;
    std::printf("would %s\n", what.c_str());
}

bool validName(const std::string& name) {
    if (name.empty() || name.size() >= kMqttCredentialSize || name[0] == '.') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// The identity table is a few lines per identity; this bound is far above
// any real one and keeps /dev/zero or a runaway file from filling memory.
constexpr size_t kTableLimit = 1024 * 1024;

// Why text cannot stand in a line of the broker's files (a line break or
// another control character would end the line or begin another), or null.
const char* lineFault(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return c == '\n' || c == '\r' ? "a line break" : "a control character";
    return nullptr;
}

// Why an absolute path cannot go into mosquitto.conf as one, or null: it
// must be one word of printable characters.
const char* configPathFault(const std::string& path) {
    if (const char* why = lineFault(path)) return why;
    if (path.find(' ') != std::string::npos) return "a space (the broker reads a path as one word)";
    return nullptr;
}

// The value shown in a message, with control characters as escapes.
std::string shown(const std::string& text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f && c != '\\') {
            out += char(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, c == '\\' ? "\\\\" : "\\x%02x", c);
            out += escape;
        }
    }
    return out + "'";
}

// The table: a regular file of at most kTableLimit bytes, opened without
// waiting for a FIFO's writer.
bool readTable(const std::string& path, std::string& content) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return fail("cannot read the identity table " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("the identity table " + path + " is not a regular file");
    content.clear();
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("cannot read the identity table " + path + ": " + std::strerror(errno));
        content.append(buffer, size_t(got));
        if (content.size() > kTableLimit)
            return fail("the identity table " + path + " holds more than " + std::to_string(kTableLimit) + " bytes");
    }
    return true;
}

// The identity that the daemon logs in as: its key is root's alone, never
// shared with a user or a group (a member could log in as the daemon).
const char kDaemonIdentity[] = "Updater";

bool parseTable(const std::string& path, std::vector<Identity>& identities, std::string& content,
                bool& anonymousLoopback) {
    anonymousLoopback = false;
    if (!readTable(path, content)) return false;
    std::istringstream lines(content);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::istringstream words(line);
        std::string first, second, extra;
        if (!(words >> first) || first[0] == '#') continue;
        if (first.front() == '[') {
            const std::string name = first.size() > 2 && first.back() == ']' ? first.substr(1, first.size() - 2) : "";
            if (!validName(name)) return fail(where + "not an identity name: " + first);
            for (const auto& i : identities)
                if (i.name == name) return fail(where + "identity " + name + " given twice");
            identities.push_back({name, "", "", {}});
            continue;
        }
        if (!(words >> second) || (words >> extra)) return fail(where + "expected two words: " + line);
        // A line of the whole table, wherever it stands.
        if (first == "anonymous") {
            if (second != "loopback") return fail(where + "expected \"anonymous loopback\": " + line);
            anonymousLoopback = true;
            continue;
        }
        if (identities.empty()) return fail(where + "a rule before the first [identity]");
        if ((first == "user" || first == "group") && identities.back().name == kDaemonIdentity)
            return fail(where + first + " under [" + kDaemonIdentity + "]: the daemon's key is root's alone (mode "
                        "0600), never shared with a user or a group; nothing written");
        if (first == "user")
            identities.back().systemUser = second;
        else if (first == "group")
            identities.back().keyGroup = second;
        else if (first == "read" || first == "write" || first == "readwrite") {
            // A wildcard or a $-topic would give an identity far more than
            // the one topic the table names.
            if (second.find_first_of("#+") != std::string::npos || second[0] == '$')
                return fail(where + "topic " + second +
                            ": wildcards (# and +) and topics beginning with $ are not allowed; nothing written");
            if (const char* why = lineFault(second))
                return fail(where + "topic " + shown(second) + " holds " + why + "; nothing written");
            identities.back().rules.push_back(first + " " + second);
        }
        else
            return fail(where + "unknown word " + first);
    }
    if (identities.empty()) return fail(path + " names no identity");
    return true;
}

// Reads a regular file, not through a link and without blocking on a FIFO;
// opened, when given, gets what the descriptor read from is.
bool readExactly(const std::string& path, std::string& content, size_t limit, struct stat* opened = nullptr) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct stat st;
    bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= limit;
    if (opened != nullptr) *opened = st;
    content.clear();
    char buffer[4096];
    ssize_t got = 0;
    while (ok && (got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        content.append(buffer, size_t(got));
        ok = content.size() <= limit;
    }
    return ok && got == 0;
}

// The broker password of an identity, as the client library derives it
// from the identity's account key: base64url(HMAC-SHA256(account key,
// name + suffix)), the account key being HMAC-SHA256(device key, name).
bool accountPassword(const uint8_t* deviceKey, const std::string& name, std::string& password) {
    SecretBuffer<32> accountKey, mac;
    const std::string message = name + kMqttAccountSuffix;
    if (!hmacSha256(deviceKey, kAccountKeySize, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                    accountKey.data()) ||
        !hmacSha256(accountKey.data(), accountKey.size(), reinterpret_cast<const uint8_t*>(message.data()),
                    message.size(), mac.data()))
        return false;
    password = base64Url(mac.data(), mac.size());
    return true;
}

// Why the file at path cannot stay as it is (a link, another owner or
// group, another mode), or null.
const char* unfit(const struct stat& st, mode_t mode, uid_t owner, gid_t group) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != owner) return "the wrong owner";
    if (group != gid_t(-1) && st.st_gid != group) return "the wrong group";
    if ((st.st_mode & 07777) != mode) return "the wrong mode";
    return nullptr;
}

// Writes content through a temporary file and a rename, unless the file
// already holds exactly it with the owner (default: us), group and mode
// given; true in changed when it wrote. A link or a file with the wrong
// owner or mode is replaced, with a line saying so.
bool writeIfChanged(const std::string& path, const std::string& content, mode_t mode, bool& changed,
                    uid_t owner = uid_t(-1), gid_t group = gid_t(-1)) {
    if (owner == uid_t(-1)) owner = ::geteuid();
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (const char* why = unfit(st, mode, owner, group)) {
            if (checkOnly) {
                differs("replace " + path + ": " + why);
                changed = true;
                return true;
            }
            std::printf("replacing %s: %s\n", path.c_str(), why);
        } else {
            std::string old;
            const bool same = readExactly(path, old, content.size()) && old == content;
            wipeSecret(old);
            if (same) {
                changed = false;
                return true;
            }
        }
    }
    if (checkOnly) {
        differs("write " + path);
        changed = true;
        return true;
    }
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return fail("cannot write " + temp + ": " + std::strerror(errno));
    const bool ok = ::fchmod(fd.get(), mode) == 0 && ::fchown(fd.get(), owner, group) == 0 &&
                    ::write(fd.get(), content.data(), content.size()) == ssize_t(content.size()) &&
                    ::fsync(fd.get()) == 0;
    fd.reset();
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail("cannot write " + path + ": " + std::strerror(errno));
    }
    changed = true;
    return true;
}

bool loadDeviceKey(const std::string& path, uint8_t* key) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd && errno == ENOENT) {
        if (::getrandom(key, kAccountKeySize, 0) != ssize_t(kAccountKeySize)) return fail("no random bytes");
        FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const bool ok = out && ::write(out.get(), key, kAccountKeySize) == ssize_t(kAccountKeySize) &&
                        ::fsync(out.get()) == 0;
        out.reset();
        if (!ok) return fail("cannot make the device key " + path + ": " + std::strerror(errno));
        std::printf("made a new device key %s\n", path.c_str());
        return true;
    }
    if (!fd) return fail("cannot read the device key " + path + ": " + std::strerror(errno));
    struct stat st;
    const bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 07777) == 0600 && st.st_size == off_t(kAccountKeySize) &&
                    ::read(fd.get(), key, kAccountKeySize) == ssize_t(kAccountKeySize);
    if (!ok) return fail("the device key " + path + " must be a regular file of 32 bytes, ours, mode 0600");
    return true;
}

// The hash of the table, kept beside the password file: while it matches,
// the salted password file is left alone.
std::string sha256Hex(const std::string& data) {
    struct sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < sizeof digest; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Adds user to the password file with mosquitto_passwd, the password going
// through standard input, never the command line. SIGPIPE is ignored (main),
// so a mosquitto_passwd that ends early makes the write fail, not us. It is
// started by its absolute path (a build setting): whatever stands first on
// PATH must never receive the passwords.
bool addPassword(const std::string& file, bool create, const std::string& user, std::string& password) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(std::string("pipe failed: ") + std::strerror(errno));
    FileDescriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    static_assert(UPDATER_MOSQUITTO_PASSWD[0] == '/', "mosquitto_passwd is started by an absolute path");
    std::vector<const char*> argv{UPDATER_MOSQUITTO_PASSWD};
    if (create) argv.push_back("-c");
    argv.push_back(file.c_str());
    argv.push_back(user.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, UPDATER_MOSQUITTO_PASSWD, &actions, nullptr,
                                      const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    readEnd.reset();
    if (spawned != 0) {
        writeEnd.reset();
        wipeSecret(password);
        return fail(std::string("cannot start " UPDATER_MOSQUITTO_PASSWD " (is the mosquitto package installed?): ") +
                    std::strerror(spawned));
    }
    std::string twice = password + "\n" + password + "\n";
    const bool written = ::write(writeEnd.get(), twice.data(), twice.size()) == ssize_t(twice.size());
    wipeSecret(twice);
    wipeSecret(password);
    // Closed before the wait: the end of its input lets mosquitto_passwd finish.
    writeEnd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("mosquitto_passwd failed for " + user);
    return true;
}

// Makes the folder, or repairs it: ours (root's on a device) and writable by
// us alone, so that nobody else can put or replace a file in it.
bool ensureFolder(const std::string& path, mode_t mode) {
    if (checkOnly) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            differs("make the folder " + path);
        else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || st.st_gid != ::getegid() ||
                 (st.st_mode & 07777) != mode)
            differs("repair the folder " + path);
        return true;
    }
    // A folder made here gets its mode below (the umask narrowed it), without a word.
    const bool made = ::mkdir(path.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return fail("cannot make the folder " + path + ": " + std::strerror(errno));
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(path + " is not a folder (or a link to one): " + std::strerror(errno));
    struct stat st;
    bool ok = ::fstat(fd.get(), &st) == 0;
    if (ok && (st.st_uid != ::geteuid() || st.st_gid != ::getegid() || (st.st_mode & 07777) != mode)) {
        char was[64];
        std::snprintf(was, sizeof was, "owner %u, group %u, mode %04o", unsigned(st.st_uid), unsigned(st.st_gid),
                      unsigned(st.st_mode & 07777));
        ok = ::fchown(fd.get(), ::geteuid(), ::getegid()) == 0 && ::fchmod(fd.get(), mode) == 0;
        if (ok && !made) std::printf("repaired the folder %s (was %s)\n", path.c_str(), was);
    }
    if (!ok) return fail("cannot repair the folder " + path + ": " + std::strerror(errno));
    return true;
}

struct Paths {
    std::string table, deviceKey, keys, brokerDir, socket, servicesSocket, loopbackSocket, brokerSettings;
};

// The levels of a topic or topic filter.
std::vector<std::string> topicLevels(const std::string& topic) {
    std::vector<std::string> levels;
    size_t from = 0;
    for (size_t slash; (slash = topic.find('/', from)) != std::string::npos; from = slash + 1)
        levels.push_back(topic.substr(from, slash - from));
    levels.push_back(topic.substr(from));
    return levels;
}

// Whether some topic matches both filters (each may hold + and #).
bool filtersOverlap(const std::string& a, const std::string& b) {
    const std::vector<std::string> x = topicLevels(a), y = topicLevels(b);
    size_t i = 0;
    for (; i < x.size() && i < y.size(); ++i) {
        if (x[i] == "#" || y[i] == "#") return true;
        if (x[i] != "+" && y[i] != "+" && x[i] != y[i]) return false;
    }
    if (x.size() == y.size()) return true;
    // "a/#" matches "a" too.
    const std::vector<std::string>& longer = x.size() > y.size() ? x : y;
    return longer.size() == i + 1 && longer[i] == "#";
}

// The update's topics: the chunk protocol's and the versions notice, and
// whatever the table gives the daemon, the sending service and the watcher.
// No client without credentials and no bridge reaches them, whatever the
// table says.
std::vector<std::string> updateTopics(const std::vector<Identity>& identities) {
    std::vector<std::string> topics{"updater/camera/#", "migration/downgrade/versions"};
    for (const Identity& identity : identities) {
        if (identity.name != kDaemonIdentity && identity.name != "FirmwareSender" && identity.name != "Watcher")
            continue;
        for (const std::string& rule : identity.rules) {
            // The table's topics hold no wildcard: an overlap is a match.
            const std::string topic = rule.substr(rule.find(' ') + 1);
            if (std::none_of(topics.begin(), topics.end(),
                             [&](const std::string& t) { return filtersOverlap(t, topic); }))
                topics.push_back(topic);
        }
    }
    return topics;
}

// What the broker takes from the administrator's settings: options that
// cannot open it to anybody. Anything else (a listener or its options, an
// anonymous door, password, ACL or PSK files, plugins, another user, more
// files to include, options this list does not know) keeps the whole file
// out.
const char* const kGlobalSettings[] = {
    // logging
    "log_dest", "log_type", "log_timestamp", "log_timestamp_format", "log_facility", "connection_messages",
    "websockets_log_level",
    // persistence
    "persistence", "persistence_file", "persistence_location", "autosave_interval", "autosave_on_changes",
    "persistent_client_expiration",
    // limits
    "max_inflight_messages", "max_inflight_bytes", "max_queued_messages", "max_queued_bytes", "max_keepalive",
    "max_packet_size", "message_size_limit", "memory_limit", "queue_qos0_messages", "retain_available",
    "upgrade_outgoing_qos", "sys_interval", "check_retain_source",
    // a bridge begins
    "connection",
};
// Options of the bridge that the last connection line began. Not
// local_clientid, local_username or local_password: the bridge's session in
// this broker could take an identity's client id, and the broker applies no
// access rules to a bridge anyway. Not bridge_insecure: the remote's
// certificate goes unchecked.
const char* const kBridgeSettings[] = {
    "address", "addresses", "topic", "bridge_protocol_version", "bridge_cafile", "bridge_capath",
    "bridge_certfile", "bridge_keyfile", "bridge_tls_version", "bridge_alpn", "bridge_identity", "bridge_psk",
    "bridge_require_ocsp", "bridge_outgoing_retain", "bridge_max_packet_size", "bridge_attempt_unsubscribe",
    "cleansession", "local_cleansession", "clientid", "remote_clientid", "remote_username", "remote_password",
    "username", "password", "keepalive_interval", "idle_timeout", "restart_timeout", "start_type", "threshold",
    "try_private", "round_robin", "notifications", "notifications_local_only", "notification_topic",
};

bool listed(const char* const* begin, const char* const* end, const std::string& option) {
    return std::any_of(begin, end, [&](const char* o) { return option == o; });
}

// Why a bridge's topic line could carry one of the update's topics into or
// out of this broker (in any direction), or why mosquitto would refuse it;
// empty when it is fit.
std::string bridgeTopicFault(const std::vector<std::string>& words, const std::vector<std::string>& guarded) {
    // topic PATTERN [in|out|both [QOS [LOCAL-PREFIX [REMOTE-PREFIX]]]]; "" is empty.
    if (words.size() < 2 || words.size() > 6) return "expected topic PATTERN [DIRECTION [QOS [LOCAL REMOTE]]]";
    const auto word = [&](size_t i) { return i < words.size() && words[i] != """" ? words[i] : std::string(); };
    if (words.size() > 2 && word(2) != "in" && word(2) != "out" && word(2) != "both")
        return "the direction must be in, out or both";
    if (words.size() > 3 && word(3) != "0" && word(3) != "1" && word(3) != "2") return "the QoS must be 0, 1 or 2";
    const std::string local = word(4);
    if (local.find_first_of("#+") != std::string::npos || word(5).find_first_of("#+") != std::string::npos)
        return "a prefix holds a wildcard";
    const std::string filter = local + word(1);
    if (filter.empty()) return "an empty topic without a local prefix";
    for (const std::string& topic : guarded)
        if (filtersOverlap(filter, topic))
            return "its local topics " + shown(filter) + " could carry the update's " + topic +
                   " (no bridge brings the update's topics in or takes them out)";
    return "";
}

// Appends to conf, in name order, each *.conf file of dir that holds only
// settings from the lists above, whole; a file with anything else is left
// out with a line naming the file, the line and the option.
void brokerSettings(const std::string& dir, const std::vector<std::string>& guarded, std::string& conf) {
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) {
        if (errno != ENOENT)
            std::fprintf(stderr, "updater-provision: the broker settings in %s are not applied: %s\n", dir.c_str(),
                         std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // As mosquitto's include_dir takes them.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) names.push_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    std::vector<std::string> connections;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        const auto refuse = [&](const std::string& why) {
            std::fprintf(stderr, "updater-provision: %s; %s is not applied\n", why.c_str(), path.c_str());
        };
        // Only root may have written what the broker is to read: judged by
        // the file that was read, not by what the name showed before.
        std::string content;
        struct stat st {};
        if (!readExactly(path, content, kTableLimit, &st) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
            refuse(path + ": not a regular file of at most 1 MiB, ours and writable by us alone");
            continue;
        }
        std::istringstream lines(content);
        std::string line, taken, fault;
        std::vector<std::string> ownConnections;
        bool inBridge = false;
        for (int number = 1; fault.empty() && std::getline(lines, line); ++number) {
            const std::string where = path + ":" + std::to_string(number) + ": ";
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (const char* why = lineFault(line)) {
                fault = where + "holds " + why;
                break;
            }
            std::vector<std::string> words;
            std::istringstream split(line);
            for (std::string w; split >> w;) words.push_back(w);
            if (words.empty() || words[0][0] == '#') continue;
            const std::string& option = words[0];
            std::string why;
            if (listed(std::begin(kGlobalSettings), std::end(kGlobalSettings), option)) {
                if (option == "connection") {
                    if (words.size() != 2) why = "takes one name";
                    else if (std::count(connections.begin(), connections.end(), words[1]) +
                                 std::count(ownConnections.begin(), ownConnections.end(), words[1]) > 0)
                        why = "bridge " + words[1] + " is given twice";
                    ownConnections.push_back(words[1]);
                    inBridge = true;
                } else if (option == "max_packet_size" || option == "message_size_limit") {
                    // Below a chunk on the update's longest topic, no install could get through.
                    const size_t least = option == "max_packet_size" ? kLargestPayload + kPacketOverhead + 64
                                                                     : kLargestPayload;
                    const auto value = words.size() == 2 ? parseNumber(words[1].c_str(), 0, 268435455)
                                                         : std::optional<uint64_t>();
                    if (!value || *value < least)
                        why = "must be at least " + std::to_string(least) + " bytes, a firmware chunk's message";
                }
            } else if (listed(std::begin(kBridgeSettings), std::end(kBridgeSettings), option)) {
                if (!inBridge) why = "a bridge's setting before its connection line";
                else if (option == "topic") why = bridgeTopicFault(words, guarded);
                else if (option == "notification_topic" && words.size() == 2) {
                    for (const std::string& topic : guarded)
                        if (filtersOverlap(words[1], topic)) why = "would publish the bridge's state on " + topic;
                }
            } else {
                why = "not taken from here: only logging, persistence, limits and bridges are (a listener, "
                      "access or authentication setting would open the broker)";
            }
            if (!why.empty()) fault = where + shown(option).substr(1, shown(option).size() - 2) + ": " + why;
            taken += line + "\n";
        }
        if (!fault.empty()) {
            refuse(fault);
            continue;
        }
        connections.insert(connections.end(), ownConnections.begin(), ownConnections.end());
        conf += "# From " + path + "\n" + taken;
    }
}

// The identities that the daemon and the sending service log in as: a
// second login under one of them takes over its session (the client id is
// the user name), so their passwords are for them alone.
bool sessionOfTheUpdater(const std::string& name) { return name == "Updater" || name == "FirmwareSender"; }

// Prints an identity's broker password and changes nothing: for mosquitto's
// clients, under an identity of their own.
bool printPassword(const Paths& paths, const std::string& name) {
    std::vector<Identity> identities;
    std::string table;
    bool anonymousLoopback;
    if (!parseTable(paths.table, identities, table, anonymousLoopback)) return false;
    if (std::none_of(identities.begin(), identities.end(), [&](const Identity& i) { return i.name == name; }))
        return fail("no identity " + name + " in " + paths.table);
    if (sessionOfTheUpdater(name))
        return fail(name + " is the daemon's or the sending service's identity: a login as it would take over "
                           "their session; watch as Watcher");
    // Read only: a missing device key is not made here.
    const FileDescriptor fd(::open(paths.deviceKey.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail("cannot read the device key " + paths.deviceKey + ": " + std::strerror(errno));
    SecretBuffer<kAccountKeySize> deviceKey;
    if (::read(fd.get(), deviceKey.data(), kAccountKeySize) != ssize_t(kAccountKeySize))
        return fail("the device key " + paths.deviceKey + " must be a regular file of 32 bytes");
    std::string password;
    const SecretGuard guard(password);
    if (!accountPassword(deviceKey.data(), name, password)) return fail("cannot derive the password of " + name);
    std::printf("%s\n", password.c_str());
    return std::fflush(stdout) == 0;
}

bool provision(const Paths& paths) {
    const std::string& keyDir = paths.keys;
    const std::string& brokerDir = paths.brokerDir;
    std::vector<Identity> identities;
    std::string table;
    bool anonymousLoopback;
    if (!parseTable(paths.table, identities, table, anonymousLoopback)) return false;
    // Both folders are to be entered by the identities and the broker.
    for (const std::string& dir : {keyDir, brokerDir})
        if (!ensureFolder(dir, 0755)) return false;
    struct stat st;
    if (checkOnly && ::lstat(paths.deviceKey.c_str(), &st) != 0 && errno == ENOENT) {
        // Every key would be new: nothing more to tell.
        differs("make a new device key " + paths.deviceKey);
        return true;
    }
    SecretBuffer<kAccountKeySize> deviceKey;
    if (!loadDeviceKey(paths.deviceKey, deviceKey.data())) return false;

    bool keysChanged = false;
    for (const Identity& identity : identities) {
        uid_t owner = uid_t(-1);
        gid_t keyGroup = gid_t(-1);
        mode_t keyMode = 0600;
        if (!identity.systemUser.empty()) {
            const passwd* pw = ::getpwnam(identity.systemUser.c_str());
            if (pw == nullptr) return fail("identity " + identity.name + ": no system user " + identity.systemUser);
            owner = pw->pw_uid;
        }
        // A group's members may read the key, nobody may write it but its
        // owner. A group that is not there (a build machine's tests) leaves
        // the key its owner's alone, with a line saying so.
        if (!identity.keyGroup.empty()) {
            if (const group* gr = ::getgrnam(identity.keyGroup.c_str())) {
                keyGroup = gr->gr_gid;
                keyMode = 0640;
            } else {
                std::printf("identity %s: no group %s; its key stays its owner's alone\n", identity.name.c_str(),
                            identity.keyGroup.c_str());
            }
        }
        std::string content;
        {
            SecretBuffer<32> accountKey;
            if (!hmacSha256(deviceKey.data(), deviceKey.size(), reinterpret_cast<const uint8_t*>(identity.name.data()),
                            identity.name.size(), accountKey.data()))
                return fail("HMAC failed");
            content.assign(accountKey.chars(), accountKey.size());
        }
        const SecretGuard contentGuard(content);
        bool changed = false;
        const bool ok = writeIfChanged(keyDir + "/" + identity.name + ".key", content, keyMode, changed, owner, keyGroup);
        if (!ok) return false;
        if (changed && !checkOnly) std::printf("wrote the account key of %s\n", identity.name.c_str());
        keysChanged = keysChanged || changed;
    }

    // The broker reads these as the mosquitto group where there is one.
    const group* brokerGroup = ::getgrnam("mosquitto");
    const gid_t gid = brokerGroup != nullptr ? brokerGroup->gr_gid : gid_t(-1);
    const uid_t root = gid == gid_t(-1) ? uid_t(-1) : ::getuid();
    const std::vector<std::string> guarded = updateTopics(identities);

    std::string acl = "# Made by updater-provision from the identity table; do not edit.\n";
    if (anonymousLoopback) {
        // Before any user line: the rules of clients without credentials.
        acl += "\n# Clients without credentials on the loopback (\"anonymous loopback\" in the\n"
               "# table): every topic but the update's.\n"
               "topic readwrite #\n"
               "topic read $SYS/#\n";
        for (const std::string& topic : guarded) acl += "topic deny " + topic + "\n";
    }
    for (const Identity& identity : identities) {
        acl += "\nuser " + identity.name + "\n";
        for (const std::string& rule : identity.rules) acl += "topic " + rule + "\n";
    }
    bool changed = false;
    if (!writeIfChanged(brokerDir + "/acl", acl, 0640, changed, root, gid)) return false;
    if (changed && !checkOnly) std::printf("wrote %s/acl\n", brokerDir.c_str());

    const bool tcpListener = paths.loopbackSocket.empty();
    std::string conf = "# Made by updater-provision; do not edit.\n";
    conf += anonymousLoopback ? "# \"anonymous loopback\" in the identity table: clients without credentials,\n"
                                "# on the loopback listener alone (the others bind the client id to the user\n"
                                "# name, which they lack), and the access rules keep them off the update's\n"
                                "# topics.\n"
                                "allow_anonymous true\n"
                              : "allow_anonymous false\n";
    conf += "max_packet_size " + std::to_string(kMaxPacketSize) + "\n";
    // For every listener alike; a Unix socket refuses it, and the broker
    // would say so for every connection.
    if (tcpListener) conf += "set_tcp_nodelay true\n";
    conf += "password_file " + brokerDir + "/passwords\n"
            "acl_file " + brokerDir + "/acl\n"
            "# Bounds for every client, beyond ordinary service traffic: a client that\n"
            "# publishes faster than a subscriber reads grows no queue beyond these.\n"
            "max_queued_messages " + std::to_string(kMaxQueuedMessages) + "\n"
            "max_queued_bytes " + std::to_string(kMaxQueuedBytes) + "\n"
            "max_inflight_bytes " + std::to_string(kMaxQueuedBytes) + "\n";
    // Per listener: a bound on its connections, and the client id is the
    // account's, so that nobody can take over another's session.
    if (!paths.socket.empty())
        conf += "# The daemon and the sending service: a socket in a folder that only they\n"
                "# may enter, so that nobody else's connections keep them out.\n"
                "listener 0 " + paths.socket + "\n"
                "max_connections " + std::to_string(kMaxUpdaterConnections) + "\n"
                "use_username_as_clientid true\n";
    if (!paths.servicesSocket.empty())
        conf += "# The device's other services: a socket in a folder that only they may enter.\n"
                "listener 0 " + paths.servicesSocket + "\n"
                "max_connections " + std::to_string(kMaxServicesConnections) + "\n"
                "use_username_as_clientid true\n";
    // systemd holds 127.0.0.1:1883 at all times and forwards its clients to
    // this socket, so that nobody can take the port while the broker restarts.
    if (!tcpListener)
        conf += "# Other local services, on 127.0.0.1:1883 (held by systemd, which forwards\n"
                "# them here).\n"
                "listener 0 " + paths.loopbackSocket + "\n";
    else
        conf += "# Other local services.\n"
                "listener 1883 127.0.0.1\n";
    conf += "max_connections " + std::to_string(kMaxTcpConnections) + "\n";
    if (!anonymousLoopback) conf += "use_username_as_clientid true\n";
    if (!paths.brokerSettings.empty()) brokerSettings(paths.brokerSettings, guarded, conf);
    // 0640: an administrator's bridge settings may hold the remote broker's password.
    if (!writeIfChanged(brokerDir + "/mosquitto.conf", conf, 0640, changed, root, gid)) return false;
    if (changed && !checkOnly) std::printf("wrote %s/mosquitto.conf\n", brokerDir.c_str());

    const std::string passwords = brokerDir + "/passwords";
    const std::string stampPath = brokerDir + "/passwords.table-sha256";
    const std::string stamp = sha256Hex(table) + "\n";
    std::string oldStamp;
    const char* unfitPasswords = ::lstat(passwords.c_str(), &st) != 0
                                     ? "missing"
                                     : unfit(st, 0640, root == uid_t(-1) ? ::geteuid() : root, gid);
    if (!keysChanged && unfitPasswords == nullptr && readExactly(stampPath, oldStamp, 128) && oldStamp == stamp) {
        if (!checkOnly) std::printf("%s: up to date\n", passwords.c_str());
        return true;
    }
    if (checkOnly) {
        differs("write " + passwords + (unfitPasswords != nullptr ? std::string(": ") + unfitPasswords : ""));
        return true;
    }
    const std::string temp = passwords + ".new";
    ::unlink(temp.c_str());
    for (size_t i = 0; i < identities.size(); ++i) {
        // From the device key, not from the key file: a key file belongs to
        // its identity's user, and only that user may read it.
        std::string secret;
        if (!accountPassword(deviceKey.data(), identities[i].name, secret))
            return fail("cannot derive the password of " + identities[i].name);
        if (!addPassword(temp, i == 0, identities[i].name, secret)) return false;
    }
    if (::chmod(temp.c_str(), 0640) != 0 || (gid != gid_t(-1) && ::chown(temp.c_str(), root, gid) != 0) ||
        ::rename(temp.c_str(), passwords.c_str()) != 0)
        return fail("cannot install " + passwords + ": " + std::strerror(errno));
    if (!writeIfChanged(stampPath, stamp, 0644, changed)) return false;
    std::printf("wrote %s for %zu identities\n", passwords.c_str(), identities.size());
    return true;
}

int usage(const std::string& why) { return usageError("updater-provision", why); }

// The broker configuration holds these paths: they must not depend on the
// folder mosquitto happens to start in.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
    return std::string(cwd) + "/" + path;
}

}  // namespace

int main(int argc, char** argv) {
    // An administrator's table in /etc, where there is one, stands for the package's.
    Paths paths{::access(UPDATER_IDENTITY_TABLE_ETC, F_OK) == 0 ? UPDATER_IDENTITY_TABLE_ETC : UPDATER_IDENTITY_TABLE,
                UPDATER_DEVICE_KEY, UPDATER_MQTT_KEY_DIR, UPDATER_BROKER_DIR, UPDATER_MQTT_SOCKET,
                UPDATER_SERVICES_SOCKET, UPDATER_LOOPBACK_SOCKET, kBrokerSettingsDir};
    std::string password;
    static const option kOptions[] = {
        {"table", required_argument, nullptr, 't'},     {"device-key", required_argument, nullptr, 'd'},
        {"keys", required_argument, nullptr, 'k'},      {"broker-dir", required_argument, nullptr, 'b'},
        {"socket", required_argument, nullptr, 's'},    {"services-socket", required_argument, nullptr, 'S'},
        {"loopback-socket", required_argument, nullptr, 'L'}, {"password", required_argument, nullptr, 'P'},
        {"help", no_argument, nullptr, 'h'},            {"check", no_argument, nullptr, 'c'},
        {"broker-settings", required_argument, nullptr, 'B'},
        {"version", no_argument, nullptr, 'V'},         {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        switch (c) {
        case 't': paths.table = optarg; break;
        case 'd': paths.deviceKey = optarg; break;
        case 'k': paths.keys = optarg; break;
        case 'b': paths.brokerDir = optarg; break;
        case 's': paths.socket = optarg; break;
        case 'S': paths.servicesSocket = optarg; break;
        case 'L': paths.loopbackSocket = optarg; break;
        case 'B': paths.brokerSettings = optarg; break;
        case 'c': checkOnly = true; break;
        case 'P': password = optarg; if (password.empty()) return usage("--password takes an identity"); break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': return printVersion("updater-provision");
        default: return optionError("updater-provision", c, argv, kOptions);
        }
    }
    if (optind < argc) return usage("unexpected argument '" + std::string(argv[optind]) + "'");
    for (std::string* path : {&paths.table, &paths.deviceKey, &paths.keys, &paths.brokerDir}) {
        if (path->empty()) return usage("an empty path");
        *path = absolute(*path);
        if (path->empty()) return usage("cannot find the current folder");
    }
    if (!paths.brokerSettings.empty()) {
        paths.brokerSettings = absolute(paths.brokerSettings);
        if (paths.brokerSettings.empty()) return usage("cannot find the current folder");
    }
    if (checkOnly && !password.empty()) return usage("--check and --password do not go together");
    if (!password.empty()) return printPassword(paths, password) ? 0 : 1;
    // These go into mosquitto.conf, each as one word of a line.
    const std::pair<const char*, const std::string*> sockets[] = {
        {"--socket", &paths.socket}, {"--services-socket", &paths.servicesSocket},
        {"--loopback-socket", &paths.loopbackSocket}, {"--broker-dir", &paths.brokerDir}};
    for (size_t i = 0; i < 4; ++i) {
        const std::string& value = *sockets[i].second;
        if (value.empty()) continue;
        if (value[0] != '/') return usage(std::string(sockets[i].first) + " takes an absolute path");
        if (const char* why = configPathFault(value))
            return usage(std::string(sockets[i].first) + " " + shown(value) + ": holds " + why +
                         "; it goes into the broker's configuration as a path");
        for (size_t j = i + 1; j < 3; ++j)
            if (value == *sockets[j].second)
                return usage(std::string(sockets[i].first) + " and " + sockets[j].first + " must differ");
    }
    // A write to mosquitto_passwd that ended early must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    ::umask(077);
    if (checkOnly) {
        // A check that fails cannot tell: a run is what finds out, and says why.
        if (!provision(paths)) return 0;
        if (!wouldChange) std::printf("everything is as the identity table says\n");
        return wouldChange ? 0 : 1;
    }
    return provision(paths) ? 0 : 1;
}
